/*
 * Checks installation and removal against a unit file in a temporary directory and a fake
 * systemctl, so the machine's systemd is never touched. The fake records each call as one line,
 * which lets a test compare the exact order of steps, and can be told to fail a chosen one. The
 * second half runs RunQuiet and LookPath on small shell scripts written into a temporary bin
 * directory. Those scripts leave log files beside themselves, since their output is discarded.
 */
#include "service/linux.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace quorvik::service {
namespace {

using ::testing::ElementsAre;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;

// Spelled out a second time instead of taken from UnitFileContent, so that an edit to the
// installed text fails here until it is repeated on purpose.
constexpr char kExpectedUnit[] =
    "[Unit]\n"
    "Description=quorvik - Server Behavior Analysis\n"
    "After=network.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/quorvik start --foreground\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "SyslogIdentifier=quorvik\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Keeps the permission, set-id and sticky bits and drops the file type. A file that cannot be read
// by stat gives 0, which no test expects.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Records every systemctl call and fails the one whose first argument is
// `fail_on`.
struct FakeSystemctl {
  std::vector<std::string> calls;
  std::string fail_on;
  Status result = Status::Error("exit status 1");

  // The returned function holds a pointer to this object, so the fake must stay in place and
  // outlive the host that uses it.
  SystemctlRunner runner() {
    return [this](const std::vector<std::string>& args) {
      std::string line;
      // Joins the arguments with single blanks: {"enable", "quorvik"} is recorded as "enable
      // quorvik".
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      // The call is recorded before the outcome is chosen, so a failing step shows up in calls
      // too. With fail_on left empty, the calls made by Install and Uninstall all succeed.
      return !args.empty() && args[0] == fail_on ? result : Status();
    };
  }
};

// The umask belongs to the whole process. Restoring it in the destructor keeps it from reaching
// later tests, even when an ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(UnitFileTest, HoldsTheSixteenLines) {
  EXPECT_EQ(UnitFileContent(), kExpectedUnit);
  // The array's closing NUL is left out of the range by the - 1.
  EXPECT_EQ(std::count(kExpectedUnit, kExpectedUnit + sizeof kExpectedUnit - 1, '\n'), 16);
  EXPECT_STREQ(kUnitPath, "/etc/systemd/system/quorvik.service");
}

TEST(InstallTest, WritesUnitThenReloadsThenEnables) {
  TempDir dir;
  UmaskGuard umask_guard(022);
  FakeSystemctl fake;
  ServiceHost host{dir.Join("quorvik.service"), fake.runner()};

  ASSERT_TRUE(Install(host).ok());
  EXPECT_EQ(ReadFileOrEmpty(host.unit_path), kExpectedUnit);
  EXPECT_EQ(modeOf(host.unit_path), 0644u);
  EXPECT_THAT(fake.calls, ElementsAre("daemon-reload", "enable quorvik"));
}

TEST(InstallTest, CreationModeLosesUmaskBits) {
  TempDir dir;
  // 0644 without the bits of 077 leaves 0600.
  UmaskGuard umask_guard(077);
  FakeSystemctl fake;
  ServiceHost host{dir.Join("quorvik.service"), fake.runner()};
  ASSERT_TRUE(Install(host).ok());
  EXPECT_EQ(modeOf(host.unit_path), 0600u);
}

TEST(InstallTest, RewritesAnExistingFileKeepingItsMode) {
  TempDir dir;
  // The old content is longer than the unit, so a rewrite that did not truncate would leave a tail
  // of x. Mode 0640 differs from the creation mode 0644, so a reset mode would show as well.
  std::string path = dir.WriteFile("quorvik.service", std::string(5000, 'x'), 0640);
  FakeSystemctl fake;
  ServiceHost host{path, fake.runner()};

  ASSERT_TRUE(Install(host).ok());
  ASSERT_TRUE(Install(host).ok());
  EXPECT_EQ(ReadFileOrEmpty(path), kExpectedUnit);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_THAT(fake.calls,
              ElementsAre("daemon-reload", "enable quorvik", "daemon-reload", "enable quorvik"));
}

// Each case fails one step and expects the calls up to and including it, none after. The message
// carries the step's prefix, and the runner's own error stays reachable as the cause.
TEST(InstallTest, StopsAtTheFirstFailureWithItsContext) {
  struct Case {
    std::string fail_on;
    std::string message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"daemon-reload", "daemon-reload: exit status 1", {"daemon-reload"}},
      {"enable", "enable service: exit status 1", {"daemon-reload", "enable quorvik"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_on);
    TempDir dir;
    FakeSystemctl fake;
    fake.fail_on = c.fail_on;
    ServiceHost host{dir.Join("quorvik.service"), fake.runner()};
    Status st = Install(host);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.message);
    ASSERT_NE(st.cause(), nullptr);
    EXPECT_EQ(st.cause()->message(), "exit status 1");
    EXPECT_EQ(fake.calls, c.calls);
    // The unit file stays written: the state left behind is the operator's
    // to see, not something to roll back.
    EXPECT_EQ(ReadFileOrEmpty(host.unit_path), kExpectedUnit);
  }
}

TEST(InstallTest, UnwritableUnitFileRunsNoSystemctl) {
  TempDir dir;
  FakeSystemctl fake;
  // The parent directory does not exist, so opening the file fails whatever rights the test runs
  // with. The kNotFound code must survive the wrapping.
  std::string path = dir.Join("missing-dir/quorvik.service");
  ServiceHost host{path, fake.runner()};
  Status st = Install(host);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write unit file: open " + path + ": no such file or directory");
  EXPECT_TRUE(st.Is(ErrorCode::kNotFound));
  EXPECT_TRUE(fake.calls.empty());
}

TEST(UninstallTest, RunsEveryStepAndIgnoresFailures) {
  TempDir dir;
  std::string path = dir.WriteFile("quorvik.service", kExpectedUnit);
  FakeSystemctl fake;
  // The very first step fails, so the two later calls and the vanished file show that nothing
  // depends on it.
  fake.fail_on = "stop";
  ServiceHost host{path, fake.runner()};
  EXPECT_TRUE(Uninstall(host).ok());
  EXPECT_THAT(fake.calls, ElementsAre("stop quorvik", "disable quorvik", "daemon-reload"));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(UninstallTest, NothingInstalledStillSucceeds) {
  TempDir dir;
  FakeSystemctl fake;
  fake.result = Status::Error("exec: \"systemctl\": executable file not found in $PATH");
  // Makes each step fail in turn, with no unit file to remove either, and still expects all three
  // calls and success.
  for (const char* step : {"stop", "disable", "daemon-reload"}) {
    fake.calls.clear();
    fake.fail_on = step;
    ServiceHost host{dir.Join("quorvik.service"), fake.runner()};
    EXPECT_TRUE(Uninstall(host).ok());
    EXPECT_THAT(fake.calls, ElementsAre("stop quorvik", "disable quorvik", "daemon-reload"));
  }
}

// ---- The child-process runner, with real programs. ----

class RunQuietTest : public ::testing::Test {
 protected:
  // Writes an executable script into the bin directory and returns its path. Pass a mode without
  // execute bits to get a file that the lookup must skip.
  std::string bin(const std::string& name, const std::string& script, unsigned mode = 0755) {
    return dir_.WriteFile("bin/" + name, "#!/bin/sh\n" + script, mode);
  }
  std::string binDir() const { return dir_.Join("bin"); }

  TempDir dir_;
};

TEST_F(RunQuietTest, ReportsHowTheProgramEnded) {
  bin("ok", "exit 0\n");
  bin("three", "exit 3\n");
  // $$ is the shell's own pid, so the script ends itself by a signal and not by an exit status.
  bin("killed", "kill -9 $$\n");
  bin("terminated", "kill -TERM $$\n");
  struct Case {
    std::string program;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"ok", ""},
      {"three", "exit status 3"},
      {"killed", "signal: killed"},
      {"terminated", "signal: terminated"},
      {"absent", "exec: \"absent\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The script directory sits between two system ones, so the lookup has to go on past an entry
    // without the program. A success has an empty message, which lets one comparison cover every
    // case.
    Status st = RunQuiet(c.program, {}, "/usr/bin:" + binDir() + ":/bin");
    EXPECT_EQ(st.message(), c.message);
  }
}

TEST_F(RunQuietTest, PassesArgumentsWithoutAShell) {
  // For a script with a #! line the kernel passes the full path on to the shell, so $0.log lands
  // beside the script although argv[0] is just "record". A shell in between would have split "a
  // b", run the touch and expanded the star.
  bin("record", "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$0.log\"; done\n");
  ASSERT_TRUE(RunQuiet("record", {"enable", "a b", "$(touch x)", "*"}, binDir()).ok());
  EXPECT_EQ(ReadFileOrEmpty(binDir() + "/record.log"), "[enable]\n[a b]\n[$(touch x)]\n[*]\n");
}

TEST_F(RunQuietTest, DiscardsOutputAndGivesNoInput) {
  bin("noisy", R"(echo to-stdout; echo to-stderr >&2
links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
[ -e /proc/$$/fd/57 ] && links="$links leaked"
echo "$links" > "$0.log"
)");
  // A descriptor the caller left inheritable must not reach the child.
  int fd = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves the copy without close-on-exec, so 57 would pass into the child unless closed
  // there. The script would then add "leaked" to its log, and the last comparison would fail.
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The search path given here only locates the script; readlink inside it is found through the
  // PATH in the inherited environment.
  Status st = RunQuiet("noisy", {}, binDir() + ":/usr/bin:/bin");
  // Both captures end before the first assertion that can leave the test, so a failure message is
  // not swallowed.
  std::string got_out = ::testing::internal::GetCapturedStdout();
  std::string got_err = ::testing::internal::GetCapturedStderr();
  ::close(57);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(got_out, "");
  EXPECT_EQ(got_err, "");
  EXPECT_EQ(ReadFileOrEmpty(binDir() + "/noisy.log"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(RunQuietTest, LookPathSkipsWhatCannotRun) {
  bin("tool", "exit 0\n", 0644);  // not executable
  dir_.WriteFile("later/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::mkdir(dir_.Join("dirs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Join("dirs/tool").c_str(), 0755), 0);  // a directory
  // The entries are, in order, a file without execute permission, a directory named tool, an empty
  // entry, a relative one and the only usable match. Finding the last shows that each of the
  // others was passed over without ending the search.
  std::string path = binDir() + ":" + dir_.Join("dirs") + "::relative:" + dir_.Join("later");
  Result<std::string> found = LookPath("tool", path);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, dir_.Join("later/tool"));
}

TEST_F(RunQuietTest, LookPathIgnoresTheCurrentDirectory) {
  bin("tool", "exit 0\n");
  std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory now holds a runnable tool, so a lookup that took an empty entry or "."
  // as the current directory would find it. The directory is process-wide and is put back before
  // the checks.
  std::filesystem::current_path(binDir());
  Result<std::string> empty_entry = LookPath("tool", ":/nonexistent");
  Result<std::string> dot_entry = LookPath("tool", ".");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(empty_entry.has_value());
  EXPECT_FALSE(dot_entry.has_value());
  EXPECT_EQ(dot_entry.error().message(), "exec: \"tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace quorvik::service

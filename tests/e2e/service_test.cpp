// `install` and `uninstall` of the built executable against the real unit
// directory path. Each run happens in a private mount namespace where a
// temporary directory is bound over /etc/systemd/system and another over
// /usr/local/bin, so nothing on the machine itself is ever written; the
// binds vanish with the namespace when the run ends, however it ends. A
// fake systemctl on PATH records its arguments instead of driving systemd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

using quorvik::testutil::ReadFileOrEmpty;
using quorvik::testutil::RunOptions;
using quorvik::testutil::RunResult;
using quorvik::testutil::TempDir;

constexpr char kUnit[] =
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

constexpr char kInstalled[] =
    "quorvik systemd service installed.\n"
    "Start with: sudo systemctl start quorvik\n";
constexpr char kRemoved[] = "quorvik systemd service removed.\n";

// Exit status of the namespace set-up itself, never used by quorvik.
constexpr int kSetupFailed = 97;

// Binds $1 over /etc/systemd/system and $2 over /usr/local/bin, then runs
// the rest of the arguments. Only absolute paths: PATH is the fake's.
constexpr char kNamespaceSetup[] =
    "/usr/bin/mount --bind \"$1\" /etc/systemd/system &&"
    " /usr/bin/mount --bind \"$2\" /usr/local/bin ||"
    " { echo 'namespace set-up failed' >&2; exit 97; }\n"
    "shift 2\n"
    "umask 022\n"
    "exec \"$@\"\n";

constexpr char kNobody[] = "65534";

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: install and uninstall are tested in a private mount namespace";
    }
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/mount", "/usr/bin/setpriv"}) {
      if (!executable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!std::filesystem::is_directory("/etc/systemd/system") ||
        !std::filesystem::is_directory("/usr/local/bin")) {
      GTEST_SKIP() << "no /etc/systemd/system or /usr/local/bin to bind over";
    }
    // Traversable by the unprivileged user too, as the real directories are.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const char* sub : {"unit", "localbin", "fakebin", "nobin", "home"}) {
      std::filesystem::create_directory(dir_.Join(sub));
      ASSERT_EQ(::chmod(dir_.Join(sub).c_str(), 0755), 0);
    }
    std::filesystem::copy_file(QUORVIK_BINARY, dir_.Join("localbin/quorvik"));
    ASSERT_EQ(::chmod(dir_.Join("localbin/quorvik").c_str(), 0755), 0);
    // Writable by anyone, so a run that should not call systemctl would
    // still be seen calling it.
    dir_.WriteFile("calls.log", "", 0666);
    ASSERT_EQ(::chmod(dir_.Join("calls.log").c_str(), 0666), 0);
    // Builtins only: its PATH holds nothing else. It notes whether the
    // unit file is present at each call, and is noisy on both outputs.
    dir_.WriteFile("fakebin/systemctl",
                   "#!/bin/sh\n"
                   "unit=no; [ -f /etc/systemd/system/quorvik.service ] && unit=yes\n"
                   "printf '%s (unit %s)\\n' \"$*\" \"$unit\" >> " +
                       dir_.Join("calls.log") +
                       "\n"
                       "echo systemctl-stdout; echo systemctl-stderr >&2\n"
                       "if [ -f " +
                       dir_.Join("fail-") + "\"$1\" ]; then read code < " + dir_.Join("fail-") +
                       "\"$1\"; exit \"$code\"; fi\n"
                       "exit 0\n",
                   0755);
  }

  // Makes the fake systemctl exit with `code` when its first argument is
  // `verb`.
  void failOn(const std::string& verb, int code) {
    dir_.WriteFile("fail-" + verb, std::to_string(code) + "\n");
  }

  // Runs `args` inside a fresh namespace, as root or as nobody, with PATH
  // holding only the fake systemctl (or nothing when `with_systemctl` is
  // false).
  RunResult inNamespace(std::vector<std::string> args, bool as_nobody = false,
                        bool with_systemctl = true) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount",
                                     "--propagation",    "private",
                                     "/bin/sh",          "-c",
                                     kNamespaceSetup,    "namespace",
                                     dir_.Join("unit"),  dir_.Join("localbin")};
    if (as_nobody) {
      for (const char* a :
           {"/usr/bin/setpriv", "--reuid", kNobody, "--regid", kNobody, "--clear-groups", "--"}) {
        argv.push_back(a);
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.env = {{"PATH", dir_.Join(with_systemctl ? "fakebin" : "nobin")},
                {"HOME", dir_.Join("home")},
                {"XDG_CONFIG_HOME", dir_.Join("home/.config")},
                {"XDG_DATA_HOME", dir_.Join("home/.local/share")}};
    opts.cwd = dir_.Join("home");
    RunResult r = quorvik::testutil::Run(argv, opts);
    EXPECT_NE(r.exit_code, kSetupFailed) << r.err;
    return r;
  }

  RunResult quorvik(const std::string& command, bool as_nobody = false,
                    bool with_systemctl = true) {
    return inNamespace({"/usr/local/bin/quorvik", command}, as_nobody, with_systemctl);
  }

  std::string unitPath() const { return dir_.Join("unit/quorvik.service"); }
  std::string calls() const { return ReadFileOrEmpty(dir_.Join("calls.log")); }

  // A handler's error, as the command layer reports it: behind "Error: ",
  // then once more alone on the last line.
  static void expectFailure(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: " + message + "\n", 0), 0u) << r.err;
    std::string last = "\n" + message + "\n";
    EXPECT_TRUE(r.err.size() >= last.size() &&
                r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
        << r.err;
  }

  TempDir dir_;
};

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ServiceE2ETest, InstallWritesTheUnitThenReloadsAndEnables) {
  RunResult r = quorvik("install");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kInstalled);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFileOrEmpty(unitPath()), kUnit);
  EXPECT_EQ(modeOf(unitPath()), 0644u);
  // Reload and enable only, after the file is there: the agent is not started.
  EXPECT_EQ(calls(), "daemon-reload (unit yes)\nenable quorvik (unit yes)\n");
}

TEST_F(ServiceE2ETest, InstallTwiceRewritesTheSameUnit) {
  dir_.WriteFile("unit/quorvik.service",
                 "[Unit]\nDescription=stale and much longer\n" + std::string(4096, '#') + "\n");
  for (int i = 0; i < 2; ++i) {
    RunResult r = quorvik("install");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kInstalled);
  }
  EXPECT_EQ(ReadFileOrEmpty(unitPath()), kUnit);
  EXPECT_EQ(calls(),
            "daemon-reload (unit yes)\nenable quorvik (unit yes)\n"
            "daemon-reload (unit yes)\nenable quorvik (unit yes)\n");
}

TEST_F(ServiceE2ETest, WrittenUnitPassesSystemdVerification) {
  if (!executable("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_EQ(quorvik("install").exit_code, 0);
  // Checked where the unit really lives, with /usr/local/bin/quorvik there
  // for its ExecStart line; any warning counts as a failure.
  RunResult r =
      inNamespace({"/usr/bin/systemd-analyze", "verify", "/etc/systemd/system/quorvik.service"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(ServiceE2ETest, FailingSystemctlStopsInstall) {
  struct Case {
    std::string verb;
    int code;
    std::string message;
    std::string calls;
  };
  const Case cases[] = {
      {"daemon-reload", 1, "install service: daemon-reload: exit status 1",
       "daemon-reload (unit yes)\n"},
      {"enable", 4, "install service: enable service: exit status 4",
       "daemon-reload (unit yes)\nenable quorvik (unit yes)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    std::filesystem::remove(dir_.Join("fail-daemon-reload"));
    std::filesystem::remove(dir_.Join("fail-enable"));
    dir_.WriteFile("calls.log", "", 0666);
    failOn(c.verb, c.code);
    RunResult r = quorvik("install");
    expectFailure(r, c.message);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(ReadFileOrEmpty(unitPath()), kUnit);
  }
}

TEST_F(ServiceE2ETest, InstallWithoutSystemctlLeavesTheUnitWritten) {
  RunResult r = quorvik("install", /*as_nobody=*/false, /*with_systemctl=*/false);
  expectFailure(r,
                "install service: daemon-reload: exec: \"systemctl\": executable file not found "
                "in $PATH");
  EXPECT_EQ(ReadFileOrEmpty(unitPath()), kUnit);
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceE2ETest, InstallAsUnprivilegedUserFailsBeforeSystemctl) {
  RunResult r = quorvik("install", /*as_nobody=*/true);
  expectFailure(r,
                "install service: write unit file: open /etc/systemd/system/quorvik.service: "
                "permission denied");
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceE2ETest, UninstallRemovesTheUnit) {
  ASSERT_EQ(quorvik("install").exit_code, 0);
  dir_.WriteFile("calls.log", "", 0666);
  RunResult r = quorvik("uninstall");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kRemoved);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(unitPath()));
  EXPECT_EQ(calls(),
            "stop quorvik (unit yes)\ndisable quorvik (unit yes)\ndaemon-reload (unit no)\n");
}

TEST_F(ServiceE2ETest, UninstallWithNothingInstalledSucceedsQuietly) {
  struct Case {
    std::string name;
    bool as_nobody;
    bool with_systemctl;
    std::string calls;
  };
  const Case cases[] = {
      {"every step fails", false, true,
       "stop quorvik (unit no)\ndisable quorvik (unit no)\ndaemon-reload (unit no)\n"},
      {"no systemctl", false, false, ""},
      {"unprivileged", true, true,
       "stop quorvik (unit no)\ndisable quorvik (unit no)\ndaemon-reload (unit no)\n"},
  };
  failOn("stop", 5);
  failOn("disable", 1);
  failOn("daemon-reload", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("calls.log", "", 0666);
    ::chmod(dir_.Join("calls.log").c_str(), 0666);
    RunResult r = quorvik("uninstall", c.as_nobody, c.with_systemctl);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kRemoved);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(ServiceE2ETest, UnprivilegedUninstallLeavesTheUnitInPlace) {
  ASSERT_EQ(quorvik("install").exit_code, 0);
  RunResult r = quorvik("uninstall", /*as_nobody=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kRemoved);
  EXPECT_EQ(ReadFileOrEmpty(unitPath()), kUnit);
}

}  // namespace

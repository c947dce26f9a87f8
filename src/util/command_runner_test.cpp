/*
 * Drives the process runner against real children: shell scripts written into a temporary bin
 * directory, or sleep and head found through the real $PATH. Besides the returned output or error
 * text, the tests ask the kernel what a run left behind: unreaped children, living grandchildren,
 * open descriptors. Those checks look at the whole test process, so a child left over by one test
 * can make a later one fail.
 */
#include "util/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testutil/testutil.h"

namespace quorvik::util {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// Returns -1 when the directory cannot be opened. The count includes the descriptor that opendir
// itself holds; this adds one to every count, so comparing two counts still works.
int countOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// True when `pid` is gone or only a zombie waiting for its new parent.
bool processDead(pid_t pid) {
  std::string stat = testutil::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state letter follows the parenthesised program name, as in "123 (sleep) Z ...". The name
  // may itself contain a ")", so the search runs from the end, and the letter sits two characters
  // after the last one.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// With WNOHANG, waitpid returns 0 while a child still runs and a pid when it reaps a zombie; only
// ECHILD proves that this process has no children at all.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class CommandRunnerTest : public ::testing::Test {
 protected:
  // A script in the fake bin directory, found through the runner's path.
  void script(const std::string& name, const std::string& body) {
    dir_.WriteFile("bin/" + name, "#!/bin/sh\n" + body, 0755);
  }
  Result<std::string> run(std::vector<std::string> argv, std::chrono::nanoseconds timeout = 10s) {
    return runner_->Run(*ctx_, argv, timeout);
  }

  TempDir dir_;
  ContextPtr ctx_ = Context::Background();
  // Built from dir_, so dir_ must stay declared above it: members are initialised in declaration
  // order.
  std::shared_ptr<CommandRunner> runner_ = NewProcessRunner(dir_.Join("bin"));
};

TEST_F(CommandRunnerTest, CapturesOutputAndPassesArgumentsUnchanged) {
  script("show", "printf '%s\\n' \"$@\"\necho to-stderr >&2\n");
  std::string marker = dir_.Join("pwned");
  // Each argument is one a shell would alter: it would split "a b", run the touch, end the command
  // at ";" and expand "*". The script prints one argument per line, so any change shows, and the
  // marker file would betray an executed touch.
  auto r = run({"show", "a b", "$(touch " + marker + ")", ";", "*"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "a b\n$(touch " + marker + ")\n;\n*\n");
  EXPECT_TRUE(testutil::ReadFileOrEmpty(marker).empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(CommandRunnerTest, StdinIsEmpty) {
  // cat copies its input until end of file, so inherited input would appear before "done", and an
  // input left open but idle would run into the 10s timeout.
  script("eat", "cat\necho done\n");
  auto r = run({"eat"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "done\n");
}

TEST_F(CommandRunnerTest, FailureTexts) {
  script("three", "echo partial\nexit 3\n");
  script("term", "kill -TERM $$\n");
  // Executable but without a "#!" line, so the kernel refuses it. execvp would hand such a file to
  // a shell; the runner must report the error instead.
  dir_.WriteFile("bin/garbage", "not a program\n", 0755);
  // Mode 0644 has no execute bit, so the look-up passes over the file and the error is the same as
  // for a missing program.
  dir_.WriteFile("bin/noexec", "#!/bin/sh\necho hi\n", 0644);
  struct {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"three"}, "exit status 3"},
      {{"term"}, "signal: terminated"},
      {{"missing"}, "exec: \"missing\": executable file not found in $PATH"},
      {{"noexec"}, "exec: \"noexec\": executable file not found in $PATH"},
      {{"garbage"}, "fork/exec " + dir_.Join("bin/garbage") + ": exec format error"},
      {{}, "exec: \"\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(LookPathTest, SearchesLikeExecvpWithoutRelativeEntries) {
  TempDir dir;
  dir.WriteFile("a/tool", "#!/bin/sh\n", 0755);
  dir.WriteFile("b/tool", "#!/bin/sh\n", 0755);
  dir.WriteFile("c/tool/x", "", 0644);  // a directory named like the program
  // The directory c/tool comes first in the path and must be skipped although its name matches; of
  // the two real programs, the one in the earlier entry wins.
  EXPECT_EQ(*LookPath("tool", dir.Join("c") + ":" + dir.Join("a") + ":" + dir.Join("b")),
            dir.Join("a/tool"));
  // A relative or empty entry would make the program depend on the current
  // directory: it is never searched.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The working directory now holds a/tool, so the relative entry "a" would find it if it were
  // searched.
  EXPECT_FALSE(LookPath("tool", "a::.").has_value());
  // A name with a "/" bypasses the search path, here empty, and comes back unchanged.
  EXPECT_EQ(*LookPath("./a/tool", ""), "./a/tool");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(CommandRunnerTest, DeadlineKillsTheChild) {
  auto runner = NewProcessRunner();  // the real PATH
  auto r = runner->Run(*ctx_, {"sleep", "100"}, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(CommandRunnerTest, DeadlineKillsAGrandchildToo) {
  std::string pidfile = dir_.Join("grandchild.pid");
  script("spawner", "sleep 100 &\necho $! > " + pidfile + "\nwait\n");
  // One second leaves the shell time to start the sleeper and record its pid before the kill; the
  // script's final wait keeps it running until the deadline.
  auto r = run({"spawner"}, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kDeadlineExceeded));
  std::string written = testutil::ReadFileOrEmpty(pidfile);
  ASSERT_FALSE(written.empty()) << "the script did not get to start its grandchild";
  pid_t grandchild = std::stoi(written);
  // The orphaned grandchild is no child of this process, so waitpid cannot observe it. Its death
  // is polled through /proc for about a second, 100 rounds of 10ms.
  for (int i = 0; i < 100 && !processDead(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processDead(grandchild));
  EXPECT_TRUE(noChildLeft());
}

TEST_F(CommandRunnerTest, GrandchildHoldingStdoutDoesNotHang) {
  std::string pidfile = dir_.Join("grandchild.pid");
  // The script exits at once, but the background sleep keeps the write end of the output pipe
  // open. A runner waiting for end of file alone would be stuck until the 60s timeout and lose the
  // success result.
  script("daemonish", "sleep 100 &\necho $! > " + pidfile + "\necho hello\nexit 0\n");
  auto start = std::chrono::steady_clock::now();
  auto r = run({"daemonish"}, 60s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "hello\n");
  // Not a speed check: only that the run ended long before the sleeper.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  pid_t grandchild = std::stoi(testutil::ReadFileOrEmpty(pidfile));
  for (int i = 0; i < 100 && !processDead(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processDead(grandchild));
  EXPECT_TRUE(noChildLeft());
}

TEST_F(CommandRunnerTest, CancellationEndsTheRun) {
  auto ctx = Context::WithCancel(ctx_);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto r = NewProcessRunner()->Run(*ctx, {"sleep", "100"}, 60s);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCancelled));
  EXPECT_TRUE(noChildLeft());

  // A context that is already over starts nothing.
  std::string marker = dir_.Join("started");
  script("touchit", "touch " + marker + "\n");
  auto again = runner_->Run(*ctx, {"touchit"}, 10s);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorCode::kCancelled));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(CommandRunnerTest, RunawayOutputIsRefused) {
  // 20000000 bytes is above the limit of 16 << 20 = 16777216, so the run must fail rather than
  // return truncated output.
  auto r = NewProcessRunner()->Run(*ctx_, {"head", "-c", "20000000", "/dev/zero"}, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "output exceeds 16777216 bytes");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(CommandRunnerTest, NoDescriptorLeaksIntoTheChildOrThisProcess) {
  // An inheritable descriptor left open by some library must not reach the
  // child.
  int stray = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the child's own standard streams and exist there anyway, so only a
  // number from 3 up can reveal a leak.
  ASSERT_GE(stray, 3);
  std::string fd = std::to_string(stray);
  script("fds", "if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; else echo clean; fi\n");
  script("fail", "exit 1\n");
  script("hang", "exec sleep 100\n");

  // Taken while stray is open, so stray counts on both sides. The four runs in between end
  // differently: success, non-zero exit, timeout and failed look-up.
  int before = countOpenFds();
  auto r = run({"fds"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "clean\n");
  EXPECT_FALSE(run({"fail"}).has_value());
  EXPECT_FALSE(run({"hang"}, 100ms).has_value());
  EXPECT_FALSE(run({"missing"}).has_value());
  EXPECT_EQ(countOpenFds(), before);
  EXPECT_TRUE(noChildLeft());
  ::close(stray);
}

}  // namespace
}  // namespace quorvik::util

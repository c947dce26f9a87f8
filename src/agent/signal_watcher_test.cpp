#include "agent/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvik::agent {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // exit status; -1 for a signal death, -2 when it did not end
  std::string log;
  std::chrono::milliseconds took{0};
};

// Runs a watcher with `grace` in a child process that sends itself SIGTERM
// and then spends `stuck` before it destroys the watcher and exits 0.
Outcome runChild(std::chrono::milliseconds grace, std::chrono::milliseconds stuck) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    auto ctx = util::Context::WithCancel(util::Context::Background());
    auto w = SignalWatcher::Start(ctx, grace);
    if (!w) ::_exit(3);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(stuck);  // a main task that ignores the cancellation
    w->reset();
    ::_exit(ctx->Done() ? 0 : 4);
  }
  ::close(fds[1]);
  Outcome out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.log.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(SignalWatcherTest, AStuckShutdownEndsTheProcessAfterTheGrace) {
  Outcome o = runChild(300ms, 60s);
  EXPECT_EQ(o.status, 1) << o.log;
  EXPECT_LT(o.took, 30s);
  EXPECT_NE(o.log.find("Shutting down...\n"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("Shutdown took longer than 300ms; exiting now\n"), std::string::npos)
      << o.log;
}

TEST(SignalWatcherTest, AShutdownWithinTheGraceEndsNormally) {
  Outcome o = runChild(30s, 100ms);
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_NE(o.log.find("Shutting down...\n"), std::string::npos) << o.log;
  EXPECT_EQ(o.log.find("took longer"), std::string::npos) << o.log;
}

}  // namespace
}  // namespace quorvik::agent

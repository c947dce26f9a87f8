/*
 * Reads SIGINT and SIGTERM from a descriptor on a watcher thread, cancels the context on the first
 * one and then holds the shutdown to a deadline. Start blocks the signals and opens a signalfd and
 * an eventfd, which the object owns. The destructor writes to the eventfd, and that ends whichever
 * wait the thread is in: for a signal, or for the shutdown to finish.
 */
#include "agent/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/duration.h"
#include "util/log.h"

namespace quorvik::agent {

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(util::ContextPtr ctx,
                                                            std::chrono::milliseconds grace) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Unblocked, a signal would take its default action and kill the process. One that arrives
  // before the signalfd exists stays pending and is read later.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Status::Wrap("block signals", Status::FromErrno(err));
  }
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Status::Wrap("signalfd", Status::FromErrno(errno));
  int wfd = eventfd(0, EFD_CLOEXEC);
  if (wfd < 0) {
    Status st = Status::Wrap("eventfd", Status::FromErrno(errno));
    close(sfd);
    return st;
  }
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(sfd, wfd, std::move(ctx), grace));
}

SignalWatcher::SignalWatcher(int signal_fd, int wake_fd, util::ContextPtr ctx,
                             std::chrono::milliseconds grace)
    : signal_fd_(signal_fd), wake_fd_(wake_fd), ctx_(std::move(ctx)), grace_(grace) {
  thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Joined before the closes, so the thread never polls a closed or reused descriptor.
  if (thread_.joinable()) thread_.join();
  close(signal_fd_);
  close(wake_fd_);
}

void SignalWatcher::run() {
  struct pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info {};
      ssize_t got = read(signal_fd_, &info, sizeof info);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      util::LogLine("Shutting down...");
      ctx_->Cancel();
      awaitShutdown();
      return;
    }
    // The thread never reads the eventfd, so it stays readable: a wake-up that arrives together
    // with a signal still ends awaitShutdown at once.
    if (fds[1].revents != 0) return;
  }
}

void SignalWatcher::awaitShutdown() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + grace_;
  struct pollfd wake = {wake_fd_, POLLIN, 0};
  for (;;) {
    // Measured from a fixed deadline, so interrupted polls do not extend the grace. Rounding up
    // turns 0.4 ms left into 1 ms; rounding down would end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int n = poll(&wake, 1, static_cast<int>(left.count()));
    if (n > 0) return;  // the agent stopped in time
    if (n < 0 && errno != EINTR) return;
  }
  // Whatever the main task waits on ignores the cancellation; a stopped
  // agent matters more than the scan it was in.
  util::Logf("Shutdown took longer than {}; exiting now",
             util::FormatDuration(std::chrono::nanoseconds(grace_).count()));
  // Skips static destructors and exit handlers, which could block on the stuck task.
  _exit(1);
}

}  // namespace quorvik::agent

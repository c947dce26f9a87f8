// Turns the first SIGINT or SIGTERM into a cancellation. The two signals
// are blocked in the calling thread (and so in every thread started after
// it) for the rest of the process and read from a signalfd by one watcher
// thread, so a second signal neither kills the process nor does anything
// else. The watcher touches only the context and the logger.
#pragma once

#include <memory>
#include <thread>

#include "util/context.h"
#include "util/status.h"

namespace quorvik::agent {

class SignalWatcher {
 public:
  // Blocks the signals and starts the watcher thread. Call before any other
  // thread is started. On the first signal the watcher logs
  // "Shutting down..." and cancels `ctx`.
  static Result<std::unique_ptr<SignalWatcher>> Start(util::ContextPtr ctx);
  // Ends the watcher (when no signal came) and joins it. The signals stay
  // blocked.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int signal_fd, int wake_fd, util::ContextPtr ctx);
  void run();

  int signal_fd_;
  int wake_fd_;
  util::ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace quorvik::agent

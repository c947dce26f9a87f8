// Turns the first SIGINT or SIGTERM into a cancellation. The two signals
// are blocked in the calling thread (and so in every thread started after
// it) for the rest of the process and read from a signalfd by one watcher
// thread, so a second signal neither kills the process nor does anything
// else. The watcher touches only the context and the logger.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "util/context.h"
#include "util/status.h"

namespace quorvik::agent {

// How long the agent may take to stop after the first signal before the
// watcher ends the process itself.
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};

class SignalWatcher {
 public:
  // Blocks the signals and starts the watcher thread. Call before any other
  // thread is started. On the first signal the watcher logs
  // "Shutting down..." and cancels `ctx`. If the watcher is not destroyed
  // within `grace` after that (the main task is stuck in something that
  // does not heed the cancellation), it logs "Shutdown took longer than
  // <grace>; exiting now" and ends the process with status 1: a signal
  // always stops the agent. The store's transactions keep the database
  // whole through such an exit.
  static Result<std::unique_ptr<SignalWatcher>> Start(
      util::ContextPtr ctx, std::chrono::milliseconds grace = kShutdownGrace);
  // Ends the watcher (when no signal came) and joins it. The signals stay
  // blocked.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int signal_fd, int wake_fd, util::ContextPtr ctx, std::chrono::milliseconds grace);
  void run();
  // After the signal: waits for the destructor's wake-up, at most grace_.
  void awaitShutdown();

  int signal_fd_;
  int wake_fd_;
  util::ContextPtr ctx_;
  std::chrono::milliseconds grace_;
  std::thread thread_;
};

}  // namespace quorvik::agent

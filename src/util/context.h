// A cancellation context: cancelled once (by Cancel, by its parent, or when
// its deadline passes), never reset. Shared between threads through
// shared_ptr; every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/status.h"

namespace quorvik::util {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled unless Cancel is called on it.
  static std::shared_ptr<Context> Background();
  // A child cancelled with its parent or by its own Cancel.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child that is also cancelled `timeout` from now, with
  // DeadlineExceeded as its error.
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              std::chrono::nanoseconds timeout);

  // Cancels this context and its children with Status::Cancelled(). A second
  // call does nothing.
  void Cancel();
  // True once cancelled or past the deadline.
  bool Done();
  // Ok while not done; then "context canceled" or "context deadline exceeded".
  Status Err();
  // Blocks until done or until `d` has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds d);

  // Runs `fn` once when the context is done (at once when it already is).
  // `fn` runs on the cancelling thread without the context's lock held.
  void OnDone(std::function<void()> fn);

  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  void finish(const Status& why);
  // Registers fn to run when done; returns a key for removeOnDone, or 0
  // when fn already ran because the context is done.
  uint64_t addOnDone(std::function<void()> fn);
  void removeOnDone(uint64_t key);

  std::optional<Clock::time_point> deadline_;  // constant after construction

  std::mutex mu_;
  std::condition_variable cv_;
  Status err_;  // guarded by mu_; ok while not done
  std::vector<std::pair<uint64_t, std::function<void()>>> on_done_;  // guarded by mu_
  uint64_t next_key_ = 1;                                            // guarded by mu_

  // A child's registration with its parent, removed when the child goes
  // away so short-lived children never pile up on a long-lived parent.
  std::shared_ptr<Context> parent_;  // constant after construction
  uint64_t parent_key_ = 0;          // constant after construction
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace quorvik::util

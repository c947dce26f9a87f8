/*
 * Contexts form a tree in which each child registers a callback with its parent, and finish
 * carries the first error down through those callbacks. No timer runs: a passed deadline is
 * recorded when Err, Done or WaitFor next looks at the clock, and only then do the callbacks fire.
 * The child owns its parent, while the parent's callback holds the child weakly, so there is no
 * ownership cycle.
 */
#include "util/context.h"

namespace quorvik::util {

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = std::make_shared<Context>();
  if (parent) {
    child->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = child;
    Context* parent_raw = parent.get();
    uint64_t key = parent->addOnDone([weak, parent_raw]() {
      if (auto c = weak.lock()) c->finish(parent_raw->Err());
    });
    // Key 0 means the parent was already done and the callback has finished the child, so there is
    // no registration to remove later.
    if (key != 0) {
      child->parent_ = parent;
      child->parent_key_ = key;
    }
  }
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              std::chrono::nanoseconds timeout) {
  auto child = WithCancel(parent);
  auto dl = Clock::now() + timeout;
  // A child can only shorten the inherited deadline: 10s under a parent with 2s left still ends
  // after 2s.
  if (!child->deadline_ || dl < *child->deadline_) child->deadline_ = dl;
  return child;
}

void Context::finish(const Status& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_.ok()) return;
    err_ = why.ok() ? Status::Cancelled() : why;
    // Swapping the list out makes each callback run once and after the lock is released; a child's
    // callback calls Err on this context, which would deadlock on mu_.
    callbacks.swap(on_done_);
  }
  cv_.notify_all();
  for (auto& entry : callbacks) entry.second();
}

void Context::Cancel() { finish(Status::Cancelled()); }

bool Context::Done() { return !Err().ok(); }

Status Context::Err() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_.ok()) return err_;
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    finish(Status::DeadlineExceeded());
    // Another thread may have cancelled first, so the stored error is returned, not assumed to be
    // the deadline.
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  return Status();
}

bool Context::WaitFor(std::chrono::nanoseconds d) {
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [&] { return !err_.ok(); });
  }
  return Done();
}

Context::~Context() {
  if (parent_) parent_->removeOnDone(parent_key_);
}

uint64_t Context::addOnDone(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_.ok()) {
      uint64_t key = next_key_++;
      on_done_.emplace_back(key, std::move(fn));
      return key;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = on_done_.begin(); it != on_done_.end(); ++it) {
    if (it->first == key) {
      on_done_.erase(it);
      return;
    }
  }
}

void Context::OnDone(std::function<void()> fn) { (void)addOnDone(std::move(fn)); }

}  // namespace quorvik::util

#include "util/context.h"

namespace quorvik::util {

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = std::make_shared<Context>();
  if (parent) {
    child->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = child;
    parent->OnDone([weak, parent_raw = parent.get()]() {
      if (auto c = weak.lock()) c->finish(parent_raw->Err());
    });
  }
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              std::chrono::nanoseconds timeout) {
  auto child = WithCancel(parent);
  auto dl = Clock::now() + timeout;
  if (!child->deadline_ || dl < *child->deadline_) child->deadline_ = dl;
  return child;
}

void Context::finish(Status why) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_.ok()) return;
    err_ = why.ok() ? Status::Cancelled() : why;
    callbacks.swap(on_done_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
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

void Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_.ok()) {
      on_done_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace quorvik::util

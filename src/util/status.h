// Error values. A `Status` is either ok or an error with a message and an
// optional cause; `Result<T>` holds a value or an error `Status`. Wrapping
// ("context: cause") keeps the cause reachable so callers can still ask what
// it was (`Is`, `Find`). Both types are plain values, safe to copy and to
// pass between threads. No exception ever crosses a module boundary: errors
// travel as these values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvik {

// What kind of failure a Status carries, so callers can test for it without
// looking at message text.
enum class ErrorCode {
  kOk = 0,
  kUnknown,           // a plain message
  kCancelled,         // the cancellation context was cancelled ("context canceled")
  kDeadlineExceeded,  // a deadline passed ("context deadline exceeded")
  kNotFound,          // ENOENT and friends
  kSystem,            // an errno from a system call; sys_errno() holds it
  kDatabase,          // a SQLite failure; sys_errno() holds the result code
  kParse,             // text that did not parse
  kAuth,              // credentials refused
};

class [[nodiscard]] Status {
 public:
  // An ok status.
  Status() = default;

  static Status Ok() { return Status(); }
  // A plain error with `message`.
  static Status Error(std::string message) {
    return Status(ErrorCode::kUnknown, std::move(message), 0);
  }
  static Status Error(ErrorCode code, std::string message, int sys = 0) {
    return Status(code, std::move(message), sys);
  }
  // An error from errno `err` with the system's text for it. ENOENT and
  // ENOTDIR are kNotFound, everything else kSystem; sys_errno() holds `err`.
  static Status FromErrno(int err);
  // "context: cause": a new error whose message is `context` + ": " + the
  // cause's message, keeping the cause's code and the cause itself.
  static Status Wrap(std::string_view context, const Status& cause);

  static Status Cancelled() { return Status(ErrorCode::kCancelled, "context canceled", 0); }
  static Status DeadlineExceeded() {
    return Status(ErrorCode::kDeadlineExceeded, "context deadline exceeded", 0);
  }

  bool ok() const { return code_ == ErrorCode::kOk; }
  explicit operator bool() const { return ok(); }
  // The full message, causes included. Empty for ok.
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  int sys_errno() const { return sys_; }
  // The wrapped cause, or nullptr.
  const Status* cause() const { return cause_.get(); }
  // True when this status or any cause in its chain has `code`.
  bool Is(ErrorCode code) const;
  // The innermost status of the chain (itself when it wraps nothing).
  const Status& Root() const;

 private:
  Status(ErrorCode code, std::string message, int sys)
      : code_(code), sys_(sys), message_(std::move(message)) {}

  ErrorCode code_ = ErrorCode::kOk;
  int sys_ = 0;
  std::string message_;
  std::shared_ptr<const Status> cause_;
};

// A value or an error. Method names follow std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Status error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    if (std::get<1>(v_).ok()) {
      v_.template emplace<1>(Status::Error("Result built from an ok Status"));
    }
  }

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Status& error() const { return std::get<1>(v_); }
  // The error, or ok when a value is held.
  Status status() const { return has_value() ? Status() : error(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace quorvik

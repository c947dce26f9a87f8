#include "util/status.h"

#include <cerrno>
#include <cstring>

namespace quorvik {

Status Status::FromErrno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  ErrorCode code = (err == ENOENT || err == ENOTDIR) ? ErrorCode::kNotFound : ErrorCode::kSystem;
  // Error texts in quorvik are lower case throughout ("no such file or
  // directory"), so the C library's capital is folded.
  std::string msg = text;
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return Status(code, std::move(msg), err);
}

Status Status::Wrap(std::string_view context, const Status& cause) {
  if (cause.ok()) return cause;
  Status s(cause.code_, std::string(context) + ": " + cause.message_, cause.sys_);
  s.cause_ = std::make_shared<const Status>(cause);
  return s;
}

bool Status::Is(ErrorCode code) const {
  for (const Status* s = this; s != nullptr; s = s->cause()) {
    if (s->code_ == code) return true;
  }
  return false;
}

const Status& Status::Root() const {
  const Status* s = this;
  while (s->cause() != nullptr) s = s->cause();
  return *s;
}

}  // namespace quorvik

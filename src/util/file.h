// Small file-system helpers that report failures as Status values in the
// "op path: cause" form ("open /etc/x: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvik::util {

// The error of a failed system call on `path`: "<op> <path>: <errno text>",
// wrapping Status::FromErrno(err) so its code stays testable.
Status PathError(std::string_view op, std::string_view path, int err);

// Reads the whole file. Failure: PathError("open"|"read", path, errno).
Result<std::string> ReadFile(const std::string& path);

// Writes `data` to `path`, creating it with `mode` (reduced by the umask)
// or truncating an existing file, which keeps its mode.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace quorvik::util

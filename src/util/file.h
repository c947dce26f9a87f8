// Small file-system helpers that report failures as Status values in the
// "op path: cause" form ("open /etc/x: no such file or directory").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvik::util {

// The most a whole-file read takes when the caller names no other bound:
// far above any configuration or secret we expect, far below what would
// hurt the agent.
inline constexpr size_t kMaxWholeFileBytes = size_t{4} << 20;

// The error of a failed system call on `path`: "<op> <path>: <errno text>",
// wrapping Status::FromErrno(err) so its code stays testable.
Status PathError(std::string_view op, std::string_view path, int err);

// A byte count as people read it: "4 MiB", "64 KiB", or "N bytes" when it
// is no whole number of either.
std::string SizeText(size_t bytes);

// Reads the whole regular file at `path`, at most `max_bytes` of it. The
// file is opened without blocking and checked before anything is read, so
// a FIFO, a device or a socket planted in its place can neither stall the
// caller nor feed it without end.
// Failures: PathError("open"|"read", path, errno) (a directory is "read
// PATH: is a directory"); "open PATH: not a regular file"; "read PATH:
// file larger than <SizeText(max_bytes)>".
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxWholeFileBytes);

// Writes `data` to `path`, creating it with `mode` (reduced by the umask)
// or truncating an existing file, which keeps its mode.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace quorvik::util

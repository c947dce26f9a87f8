// The process-wide logger. Every line goes to standard error, prefixed with
// the local date and time as "YYYY/MM/DD HH:MM:SS ", written whole by one
// write call under a lock, so lines from several threads never interleave.
// No levels, no log file.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quorvik::util {

// Writes one line (a trailing newline is added unless present).
void LogLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quorvik::util

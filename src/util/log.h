// The process-wide logger. Every line goes to standard error, written whole
// by one write call under a lock, so lines from several threads never
// interleave. Two forms:
//   text (the default): "YYYY/MM/DD HH:MM:SS <message>", local time;
//   json: one object per line, {"time":"<RFC 3339 with fraction and zone>",
//         "level":"info|warning|error","msg":"<message>"} and, for lines
//         that carry a record (an anomaly), that record inline under its key.
// The message is the same text in both forms. The form is chosen once at
// start-up (SetLogFormat) before other threads log; any thread may log.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quorvik::util {

enum class LogFormat { kText, kJson };

// Chooses the form of every later line. Call before other threads start.
void SetLogFormat(LogFormat format);

// Writes one line (a trailing newline is added unless present). In the JSON
// form the level is "error" when the message reports a failure (it holds
// "error: "), otherwise "info".
void LogLine(std::string_view line);

// Writes one line at `level` ("info", "warning" or "error"). In the JSON form
// `record_json` (already serialised JSON) is added under `record_key`;
// the text form writes the message alone.
void LogRecord(std::string_view line, std::string_view level, std::string_view record_key,
               std::string_view record_json);

// The JSON form of one line, without its newline (exposed for tests).
std::string FormatJsonLogLine(std::string_view time, std::string_view level, std::string_view msg,
                              std::string_view record_key, std::string_view record_json);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quorvik::util

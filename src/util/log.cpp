/*
 * Writes log lines to standard error, as text or as one JSON object per line, depending on a
 * format setting shared by the whole process. LogLine and LogRecord build the complete line,
 * newline included, and hand it to writeAll, where a mutex keeps lines from different threads
 * apart.
 */
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "util/json.h"
#include "util/timeutil.h"

namespace quorvik::util {

namespace {

std::mutex g_log_mu;
std::atomic<LogFormat> g_format{LogFormat::kText};

// write may take only part of the data, so the loop carries on from where it stopped. The lock
// covers the whole loop, or another thread's line could land in the middle of this one.
void writeAll(const std::string& out) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string textLine(std::string_view line) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(line);
  // The timestamp is already in place, so back() is valid even for an empty message.
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

// The message without the newline callers may end it with.
std::string_view trimNewline(std::string_view line) {
  // Takes off one newline only; a further one is escaped in the JSON string, so the record still
  // fits on one line.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// RFC 3339 in the local zone with a fixed six-digit fraction: enough to
// order lines, and one width that log shippers parse without surprises.
std::string jsonTime() {
  Time now = Now();
  std::string whole = FormatRFC3339(now);  // 2026-03-01T14:05:09Z or ...+01:00
  // The length of "2026-03-01T14:05:09"; the fraction goes in here, ahead of the zone.
  constexpr size_t kSecondsEnd = 19;
  if (whole.size() < kSecondsEnd) return whole;
  // The division cuts down to microseconds: 120000999 ns gives ".120000".
  return fmt::format("{}.{:06}{}", whole.substr(0, kSecondsEnd), now.nsec / 1000,
                     whole.substr(kSecondsEnd));
}

}  // namespace

void SetLogFormat(LogFormat format) { g_format.store(format); }

std::string FormatJsonLogLine(std::string_view time, std::string_view level, std::string_view msg,
                              std::string_view record_key, std::string_view record_json) {
  JsonWriter w;
  w.BeginObject().Key("time").String(time).Key("level").String(level).Key("msg").String(msg);
  // An empty key leaves the record out; a key with empty JSON text writes null.
  if (!record_key.empty()) w.Key(record_key).Raw(record_json);
  w.EndObject();
  return w.Take();
}

void LogLine(std::string_view line) {
  if (g_format.load() == LogFormat::kText) return writeAll(textLine(line));
  std::string_view msg = trimNewline(line);
  // The level is taken from the text, with "error: " counting anywhere in the message.
  std::string_view level = msg.find("error: ") != std::string_view::npos ? "error" : "info";
  std::string out = FormatJsonLogLine(jsonTime(), level, msg, "", "");
  out.push_back('\n');
  writeAll(out);
}

void LogRecord(std::string_view line, std::string_view level, std::string_view record_key,
               std::string_view record_json) {
  // The text form drops the level and the record, so the line itself must say what a reader needs.
  if (g_format.load() == LogFormat::kText) return writeAll(textLine(line));
  std::string out =
      FormatJsonLogLine(jsonTime(), level, trimNewline(line), record_key, record_json);
  out.push_back('\n');
  writeAll(out);
}

}  // namespace quorvik::util

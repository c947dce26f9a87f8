// Time values that keep their zone: an instant (seconds and nanoseconds since
// the Unix epoch) together with the UTC offset and zone abbreviation it is
// shown in. Values taken from the clock are in the process's local zone.
// Plain values; the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quorvik::util {

// Nanoseconds, signed.
using Duration = int64_t;
constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

struct Time {
  int64_t unix_sec = 0;
  int32_t nsec = 0;    // 0..999999999
  int32_t offset = 0;  // seconds east of UTC
  std::string zone;    // abbreviation ("UTC", "CET"); empty for a zone without one
  bool utc = true;     // shown as UTC ("Z" in RFC 3339)

  // Same instant (zones ignored).
  bool Equal(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  bool Before(const Time& o) const {
    return unix_sec < o.unix_sec || (unix_sec == o.unix_sec && nsec < o.nsec);
  }
};

// The current time in the local zone.
Time Now();
// The instant in the local zone (offset and abbreviation at that instant).
Time InLocal(int64_t unix_sec, int32_t nsec);
// The instant in UTC.
Time InUTC(int64_t unix_sec, int32_t nsec);
// The instant of `t` in a fixed zone: in the local zone when the local zone
// has exactly this offset and abbreviation at that instant, otherwise a fixed
// zone with them. offset 0 with "UTC" (or empty name) is UTC.
Time InZone(int64_t unix_sec, int32_t nsec, int32_t offset, std::string_view zone);

// t + d, keeping t's zone rule (local stays local, UTC stays UTC).
Time Add(const Time& t, Duration d);
// a - b in nanoseconds (saturating).
Duration Sub(const Time& a, const Time& b);

// RFC 3339 with whole seconds: 2026-03-01T14:05:09Z, 2026-03-01T15:05:09+01:00.
std::string FormatRFC3339(const Time& t);
// RFC 3339 with up to nine fractional digits, trailing zeros dropped and no
// point when the fraction is zero.
std::string FormatRFC3339Nano(const Time& t);
// Parses RFC 3339 (fraction optional, "Z" or +hh:mm). The result is UTC for
// "Z", the local zone when its offset at that instant matches, otherwise a
// fixed zone without a name. Failure: a kParse error naming the text.
Result<Time> ParseRFC3339(std::string_view text);

// Broken-down fields of t in its own zone.
struct Civil {
  int year, month, day, hour, minute, second;
};
Civil ToCivil(const Time& t);
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace quorvik::util

/*
 * Converts instants to and from calendar fields and RFC 3339 text, and does arithmetic on them.
 * Formatting adds the offset to the instant and splits it into days and seconds; parsing builds
 * the seconds from the date and subtracts the offset. InLocal asks the C library for the offset in
 * force at an instant, and InZone, Add and ParseRFC3339 compare with its answer to decide whether
 * a value is local or keeps a fixed offset.
 */
#include "util/timeutil.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace quorvik::util {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 first makes the division round down for
  // negative years: -1 lands in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before the month, counted from March: for April it is (153 + 2) /
  // 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so the epoch itself comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

namespace {

void civilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days passed so far leaves years of 365 days. The era's last day, 146096,
  // becomes 145999 and so stays in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

// Division rounding down, where C++ rounds toward zero. One second before the epoch is thus day -1
// with 86399 seconds left over, not day 0 with a negative time.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string offsetText(const Time& t, bool colon) {
  // RFC 3339 writes a zero offset as Z whatever the zone is called (GMT,
  // a fixed zone): the JSON the agent stores and sends relies on it.
  if (colon && t.offset == 0) return "Z";
  int off = t.offset;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, so -5400 splits into 1 and 30 and prints as -01:30.
  if (off < 0) off = -off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string format(const Time& t, bool nano) {
  Civil c = ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nano && t.nsec != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", then ".005".
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += offsetText(t, true);
  return out;
}

// Reads exactly n decimal digits, refusing signs and spaces; out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time InUTC(int64_t unix_sec, int32_t nsec) {
  Time t;
  t.unix_sec = unix_sec;
  t.nsec = nsec;
  t.offset = 0;
  t.zone = "UTC";
  t.utc = true;
  return t;
}

Time InLocal(int64_t unix_sec, int32_t nsec) {
  Time t;
  t.unix_sec = unix_sec;
  t.nsec = nsec;
  time_t tt = static_cast<time_t>(unix_sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  t.offset = static_cast<int32_t>(tm.tm_gmtoff);
  t.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  // Numeric "abbreviations" such as "+03" are no names: keep them empty so
  // the stored form repeats the offset instead.
  if (!t.zone.empty() && (t.zone[0] == '+' || t.zone[0] == '-')) t.zone.clear();
  t.utc = (t.offset == 0 && t.zone == "UTC");
  return t;
}

Time InZone(int64_t unix_sec, int32_t nsec, int32_t offset, std::string_view zone) {
  Time local = InLocal(unix_sec, nsec);
  if (local.offset == offset && local.zone == zone) return local;
  if (offset == 0 && (zone == "UTC" || zone.empty())) return InUTC(unix_sec, nsec);
  Time t;
  t.unix_sec = unix_sec;
  t.nsec = nsec;
  t.offset = offset;
  t.zone = std::string(zone);
  t.utc = false;
  return t;
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return InLocal(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Add(const Time& t, Duration d) {
  // The remainder has the sign of d, so this sum can be negative. From nsec 0, adding -1 ns gives
  // -1, which borrows one second and leaves 999999999.
  int64_t total_ns = static_cast<int64_t>(t.nsec) + d % kSecond;
  int64_t sec = t.unix_sec + d / kSecond + floorDiv(total_ns, kSecond);
  int32_t ns = static_cast<int32_t>(total_ns - floorDiv(total_ns, kSecond) * kSecond);
  Time local = InLocal(t.unix_sec, t.nsec);
  if (t.utc) return InUTC(sec, ns);
  // A local value is looked up again at the new instant, so its offset follows a daylight-saving
  // change in between. A fixed zone keeps its offset.
  if (local.offset == t.offset && local.zone == t.zone) return InLocal(sec, ns);
  Time out = t;
  out.unix_sec = sec;
  out.nsec = ns;
  return out;
}

Duration Sub(const Time& a, const Time& b) {
  // Seconds times 1e9 can exceed 64 bits, so the difference is taken in 128 and clamped
  // afterwards.
  __int128 d = (static_cast<__int128>(a.unix_sec) - b.unix_sec) * kSecond + (a.nsec - b.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<Duration>(d);
}

Civil ToCivil(const Time& t) {
  int64_t local = t.unix_sec + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string FormatRFC3339(const Time& t) { return format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return format(t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&]() {
    return Status::Error(ErrorCode::kParse,
                         fmt::format("parsing time \"{}\" as RFC 3339: invalid text", s));
  };
  int y, mo, d, h, mi, se;
  // The shortest valid text has 20 characters. Testing the size early keeps the fixed positions
  // indexed after it in range.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se)) {
    return fail();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. A seconds value of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 59) {
    return fail();
  }
  size_t i = 19;
  int32_t ns = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100000000 ns, so ".5" is 500000000. After nine digits scale is 0,
      // and further digits are read but dropped.
      if (scale > 0) ns += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return fail();
  }
  if (i >= s.size()) return fail();
  int64_t base = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se;
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return InUTC(base, ns);
  int oh, om;
  if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || !digits(s, i + 1, 2, &oh) ||
      s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
    return fail();
  }
  int32_t off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  // The text holds local time, so 15:05:09+01:00 is 14:05:09 in UTC.
  int64_t sec = base - off;
  Time local = InLocal(sec, ns);
  // The text carries no zone name, so a matching offset alone makes the value local.
  if (local.offset == off) return local;
  Time t;
  t.unix_sec = sec;
  t.nsec = ns;
  t.offset = off;
  t.utc = false;
  return t;
}

}  // namespace quorvik::util

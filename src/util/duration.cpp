/*
 * Converts between duration text and a signed count of nanoseconds. Parsing takes off the sign,
 * then adds up number-and-unit terms in an unsigned total, checking for overflow before each step
 * that could wrap. Formatting works on the unsigned magnitude too and puts the sign back last.
 * Both directions therefore handle -2^63, whose magnitude does not fit the signed type.
 */
#include "util/duration.h"

#include <cstdint>

#include "util/text.h"

namespace quorvik::util {

namespace {

Status invalid(std::string_view orig) {
  return Status::Error(ErrorCode::kParse, "time: invalid duration " + Quote(orig));
}

// Units in nanoseconds, longest match first where names share a prefix.
struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xC2\xB5s", 1000},  // µs (micro sign)
    {"\xCE\xBCs", 1000},                                             // μs (Greek mu)
    {"ms", 1000000},     {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well; a sign alone falls through to
  // the empty check.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  const uint64_t kMax = 1ULL << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set once raised, because v may wrap on later digits and look small again.
      // The limit lets v reach exactly 2^63, which is valid only for a negative result.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid(orig);
    bool pre = i > 0;
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      bool stop = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!stop) {
          // Digits that no longer fit in f are read but ignored; scale stops growing with them, so
          // f / scale remains the fraction, merely cut short.
          if (f > (UINT64_MAX - 9) / 10) {
            stop = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i > start;
    }
    // "1.s" and ".5s" are accepted; a dot with no digit on either side is not.
    if (!pre && !post) return invalid(orig);
    s.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // Also reached by a trailing bare number: in "1h30" the second term has no unit.
    if (u == 0) {
      return Status::Error(ErrorCode::kParse, "time: missing unit in duration " + Quote(orig));
    }
    std::string_view unit_name = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const Unit& cand : kUnits) {
      // The name is everything up to the next digit or dot and must match in full, so "m" never
      // matches "ms" and the table order does not matter.
      if (cand.name == unit_name) unit = &cand;
    }
    if (unit == nullptr) {
      return Status::Error(ErrorCode::kParse, "time: unknown unit " + Quote(unit_name) +
                                                  " in duration " + Quote(orig));
    }
    s.remove_prefix(u);
    if (v > kMax / unit->ns) return invalid(orig);
    v *= unit->ns;
    if (f > 0) {
      // For "1.5h", v is already 3600000000000 and f / scale is 5 / 10, which adds 1800000000000.
      // Anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid(orig);
    }
    // Checked before adding: two terms near 2^63 would wrap the sum round
    // to a small, plausible value.
    if (v > kMax - total) return invalid(orig);
    total += v;
  }
  // Negated in 128 bits because a total of 2^63 has no positive signed 64-bit form; the positive
  // case below must stop one lower.
  if (neg) return static_cast<Duration>(-static_cast<__int128>(total));
  if (total > kMax - 1) return invalid(orig);
  return static_cast<Duration>(total);
}

std::string FormatDuration(Duration d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(static_cast<__int128>(d))) : static_cast<uint64_t>(d);
  std::string out;
  // Writes v/10^prec with the fraction's trailing zeros dropped.
  auto fmtFrac = [](uint64_t v, int prec, std::string* dst) -> uint64_t {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      // Digits arrive lowest first, so each goes in front. For 1500 with prec 3 the two zeros are
      // dropped, "5" is kept, and the whole part 1 is returned.
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) *dst = "." + frac + *dst;
    return v;
  };
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string tail = unit;
    std::string frac;
    uint64_t whole = fmtFrac(u, prec, &frac);
    out = std::to_string(whole) + frac + tail;
  } else {
    std::string frac;
    uint64_t secs = fmtFrac(u, 9, &frac);
    // Built from the right: 5400 seconds gives "0s", then 90 minutes gives "30m0s", then
    // "1h30m0s". Lower units stay even when zero; higher ones appear only when needed.
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace quorvik::util

#include "storage/timetext.h"

#include <fmt/format.h>

#include <cstdint>

#include "util/text.h"

namespace quorvik::storage {

namespace {

// Wall-clock fields as written in the text, before any zone is applied.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
};

// A left-to-right reader over the text; every method consumes only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ == s_.size(); }
  std::string_view Rest() const { return s_.substr(i_); }

  bool Lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Exactly n decimal digits.
  bool Digits(size_t n, int* out) {
    if (i_ + n > s_.size()) return false;
    int v = 0;
    for (size_t k = i_; k < i_ + n; ++k) {
      if (s_[k] < '0' || s_[k] > '9') return false;
      v = v * 10 + (s_[k] - '0');
    }
    i_ += n;
    *out = v;
    return true;
  }

  // An optional fraction of the second: "." or "," and at least one digit.
  // Digits past the ninth are read and dropped.
  bool Fraction(int32_t* nsec) {
    if (i_ + 1 >= s_.size() || (s_[i_] != '.' && s_[i_] != ',') || !isDigit(s_[i_ + 1])) {
      return true;  // no fraction
    }
    ++i_;
    int32_t scale = 100000000;
    int32_t ns = 0;
    while (i_ < s_.size() && isDigit(s_[i_])) {
      ns += (s_[i_] - '0') * scale;
      scale /= 10;
      ++i_;
    }
    *nsec = ns;
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view s_;
  size_t i_ = 0;
};

bool readDate(Cursor* c, Fields* f) {
  return c->Digits(4, &f->year) && c->Lit('-') && c->Digits(2, &f->month) && c->Lit('-') &&
         c->Digits(2, &f->day);
}

// HH:MM, then ":SS" and an optional fraction when `seconds`.
bool readClock(Cursor* c, Fields* f, bool seconds) {
  if (!c->Digits(2, &f->hour) || !c->Lit(':') || !c->Digits(2, &f->minute)) return false;
  if (!seconds) return true;
  return c->Lit(':') && c->Digits(2, &f->second) && c->Fraction(&f->nsec);
}

bool validFields(const Fields& f) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1) return false;
  bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  int days = kDays[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
  return f.day <= days && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// The fields read as if they were UTC, in seconds since the epoch.
int64_t wallSeconds(const Fields& f) {
  return util::DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
             86400 +
         f.hour * 3600 + f.minute * 60 + f.second;
}

// ±hh followed by ":" (when `colon`) and mm; sets seconds east of UTC.
bool readOffset(Cursor* c, bool colon, int32_t* offset) {
  int sign;
  if (c->Lit('+')) {
    sign = 1;
  } else if (c->Lit('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh, mm;
  if (!c->Digits(2, &hh) || (colon && !c->Lit(':')) || !c->Digits(2, &mm) || hh > 23 || mm > 59) {
    return false;
  }
  *offset = sign * (hh * 3600 + mm * 60);
  return true;
}

// The zone token after the offset: an abbreviation of letters, or a numeric
// one (±hh or ±hhmm) standing for a zone without a name, which must agree
// with the offset. Sets `name` (empty for a numeric token).
bool readZoneName(std::string_view tok, int32_t offset, std::string* name) {
  if (tok.empty()) return false;
  if (tok[0] == '+' || tok[0] == '-') {
    Cursor c(tok.substr(1));
    int hh = 0, mm = 0;
    if (!c.Digits(2, &hh) || (!c.AtEnd() && !c.Digits(2, &mm)) || !c.AtEnd()) return false;
    int32_t off = (tok[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
    name->clear();
    return off == offset;
  }
  if (tok.size() > 10) return false;
  for (char ch : tok) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return false;
  }
  *name = std::string(tok);
  return true;
}

// A time with a numeric offset and no zone name: local when the local zone
// has that offset at that instant, UTC for offset zero, else a fixed zone.
util::Time withOffset(int64_t sec, int32_t nsec, int32_t offset) {
  util::Time local = util::InLocal(sec, nsec);
  if (local.offset == offset) return local;
  if (offset == 0) return util::InUTC(sec, nsec);
  util::Time t;
  t.unix_sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  t.utc = false;
  return t;
}

// One of the fallback forms. `sep` is ' ' or 'T'.
enum class Form { kOffset, kSeconds, kMinutes, kDate };

bool readForm(std::string_view s, Form form, char sep, util::Time* out) {
  Cursor c(s);
  Fields f;
  if (!readDate(&c, &f)) return false;
  int32_t offset = 0;
  if (form != Form::kDate) {
    if (!c.Lit(sep) || !readClock(&c, &f, form != Form::kMinutes)) return false;
    if (form == Form::kOffset && !readOffset(&c, true, &offset)) return false;
  }
  if (!c.AtEnd() || !validFields(f)) return false;
  int64_t sec = wallSeconds(f) - offset;
  *out = form == Form::kOffset ? withOffset(sec, f.nsec, offset) : util::InUTC(sec, f.nsec);
  return true;
}

Status notATime(std::string_view text) {
  return Status::Error(ErrorCode::kParse,
                       fmt::format("parsing time {}: not a known time form", util::Quote(text)));
}

}  // namespace

std::string FormatStoredTime(const util::Time& t) {
  util::Civil c = util::ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int off = t.offset;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string offset = fmt::format("{}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
  out += ' ';
  out += offset;
  out += ' ';
  if (!t.zone.empty()) {
    out += t.zone;
  } else if (t.utc && t.offset == 0) {
    out += "UTC";
  } else {
    out += offset;
  }
  return out;
}

Result<util::Time> ParseStoredTime(std::string_view text) {
  Cursor c(text);
  Fields f;
  int32_t offset = 0;
  if (!readDate(&c, &f) || !c.Lit(' ') || !readClock(&c, &f, true) || !c.Lit(' ') ||
      !readOffset(&c, false, &offset) || !c.Lit(' ') || !validFields(f)) {
    return notATime(text);
  }
  std::string name;
  if (!readZoneName(c.Rest(), offset, &name)) return notATime(text);
  return util::InZone(wallSeconds(f) - offset, f.nsec, offset, name);
}

Result<util::Time> ParseTimeText(std::string_view text) {
  std::string_view stored = text;
  size_t m = text.find("m=");
  if (m != std::string_view::npos && m > 0) stored = text.substr(0, m);
  if (auto t = ParseStoredTime(util::TrimSpace(stored)); t.has_value()) return t;

  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  static constexpr Form kForms[] = {Form::kOffset, Form::kSeconds, Form::kMinutes};
  util::Time out;
  for (Form form : kForms) {
    if (readForm(s, form, ' ', &out) || readForm(s, form, 'T', &out)) return out;
  }
  if (readForm(s, Form::kDate, ' ', &out)) return out;
  return notATime(text);
}

}  // namespace quorvik::storage

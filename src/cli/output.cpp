/*
 * Formats values for people to read; the largest part is a one-pass JSON checker and re-indenter.
 * reindentJson walks the input with one index and a stack of open containers, and calls the copy
 * helpers for strings, numbers and literals. A helper moves the index past its token only on
 * success; on failure it may leave partial output, which reindentJson drops by returning nullopt.
 * The state left by one token decides what may follow, so checking and layout happen together.
 */
#include "cli/output.h"

#include <fmt/format.h>

#include <vector>

namespace quorvik::cli {

// The fraction of a second is dropped, not rounded: 14:05:09.7 gives 14:05:09.
std::string formatClock(const util::Time& t) {
  util::Civil c = util::ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

util::Duration roundToSecond(util::Duration d) {
  const util::Duration s = util::kSecond;
  util::Duration whole = d / s;  // truncates toward zero
  util::Duration rest = d % s;
  // The remainder carries the sign of d, so each side needs its own test. -500 ms gives whole 0
  // and rest -500 ms, which steps to -1 s; -499 ms stays at 0.
  if (rest >= s / 2) {
    ++whole;
  } else if (rest <= -s / 2) {
    --whole;
  }
  // Saturate instead of overflowing at the ends of the range.
  if (whole > INT64_MAX / s) return INT64_MAX / s * s;
  // INT64_MIN ns rounds to whole = -9223372037, which times s would not fit in 64 bits; the result
  // stops at -9223372036 s.
  if (whole < INT64_MIN / s) return INT64_MIN / s * s;
  return whole * s;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

namespace {

// Indentation grows with the square of the depth, so nesting beyond this
// is refused as unprintable; stored baselines are three levels deep.
constexpr size_t kMaxDepth = 1000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads one JSON string starting at in[*i] == '"', appending it to out
// with <, > and & escaped. False when the string is malformed.
bool copyString(std::string_view in, size_t* i, std::string* out) {
  size_t p = *i + 1;
  out->push_back('"');
  while (p < in.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and be refused as control
    // characters below.
    unsigned char c = static_cast<unsigned char>(in[p]);
    if (c == '"') {
      out->push_back('"');
      *i = p + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (p + 1 >= in.size()) return false;
      char e = in[p + 1];
      if (e == 'u') {
        // p is at the backslash, so the fourth hex digit is at p + 5 and must exist before the
        // loop reads it.
        if (p + 5 >= in.size()) return false;
        for (size_t k = p + 2; k < p + 6; ++k) {
          if (!isHex(in[k])) return false;
        }
        out->append(in.substr(p, 6));
        p += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return false;
      }
      // Taking both characters at once keeps an escaped quote from ending the string.
      out->append(in.substr(p, 2));
      p += 2;
      continue;
    }
    if (c == '<') {
      out->append("\\u003c");
    } else if (c == '>') {
      out->append("\\u003e");
    } else if (c == '&') {
      out->append("\\u0026");
    } else {
      out->push_back(static_cast<char>(c));
    }
    ++p;
  }
  return false;
}

// Reads one JSON number at in[*i]; false when malformed.
bool copyNumber(std::string_view in, size_t* i, std::string* out) {
  size_t p = *i;
  if (p < in.size() && in[p] == '-') ++p;
  if (p >= in.size()) return false;
  // A leading 0 stands alone: for 01 the scan stops after the 0, and the leftover 1 makes
  // reindentJson refuse the text.
  if (in[p] == '0') {
    ++p;
  } else if (isDigit(in[p])) {
    while (p < in.size() && isDigit(in[p])) ++p;
  } else {
    return false;
  }
  if (p < in.size() && in[p] == '.') {
    ++p;
    if (p >= in.size() || !isDigit(in[p])) return false;
    while (p < in.size() && isDigit(in[p])) ++p;
  }
  if (p < in.size() && (in[p] == 'e' || in[p] == 'E')) {
    ++p;
    if (p < in.size() && (in[p] == '+' || in[p] == '-')) ++p;
    if (p >= in.size() || !isDigit(in[p])) return false;
    while (p < in.size() && isDigit(in[p])) ++p;
  }
  // The digits are copied as written and never converted, so long numbers lose no precision.
  out->append(in.substr(*i, p - *i));
  *i = p;
  return true;
}

bool copyLiteral(std::string_view in, size_t* i, std::string* out) {
  // Only the prefix is compared; in truex the x is left for the caller, which refuses it.
  for (std::string_view word : {"true", "false", "null"}) {
    if (in.substr(*i, word.size()) == word) {
      out->append(word);
      *i += word.size();
      return true;
    }
  }
  return false;
}

void newline(std::string* out, size_t depth) {
  out->push_back('\n');
  out->append(depth * 2, ' ');
}

size_t skipSpace(std::string_view in, size_t i) {
  while (i < in.size() && isSpace(in[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string> reindentJson(std::string_view in) {
  // What the grammar allows next.
  enum class Want { kValue, kKey, kColon, kCommaOrClose };
  std::vector<char> stack;  // open containers: '{' or '['
  std::string out;
  out.reserve(in.size() * 2);
  Want want = Want::kValue;
  bool done = false;  // the top-level value is complete
  size_t i = skipSpace(in, 0);
  while (i < in.size()) {
    if (done) return std::nullopt;  // text after the value
    char c = in[i];
    switch (want) {
      case Want::kValue:
        if (c == '{' || c == '[') {
          // The test comes before the look for an empty container, so an empty one counts too:
          // 1000 nested brackets pass, 1001 do not.
          if (stack.size() >= kMaxDepth) return std::nullopt;
          char close = c == '{' ? '}' : ']';
          // Looking ahead keeps {} and [] on one line. It is also the one place where a closer may
          // directly follow an opener, so the key and value states can refuse any closer, as in
          // [1,].
          size_t next = skipSpace(in, i + 1);
          if (next < in.size() && in[next] == close) {
            out.push_back(c);
            out.push_back(close);
            i = next + 1;
            break;  // a complete value; handled below
          }
          out.push_back(c);
          stack.push_back(c);
          newline(&out, stack.size());
          i = i + 1;
          want = c == '{' ? Want::kKey : Want::kValue;
          i = skipSpace(in, i);
          continue;
        }
        if (c == '"') {
          if (!copyString(in, &i, &out)) return std::nullopt;
        } else if (c == '-' || isDigit(c)) {
          if (!copyNumber(in, &i, &out)) return std::nullopt;
        } else if (!copyLiteral(in, &i, &out)) {
          return std::nullopt;
        }
        break;
      case Want::kKey:
        if (c != '"' || !copyString(in, &i, &out)) return std::nullopt;
        want = Want::kColon;
        i = skipSpace(in, i);
        continue;
      case Want::kColon:
        if (c != ':') return std::nullopt;
        out.append(": ");
        want = Want::kValue;
        i = skipSpace(in, i + 1);
        continue;
      case Want::kCommaOrClose:
        if (c == ',') {
          out.push_back(',');
          newline(&out, stack.size());
          // The stack is not empty here: this state is entered only while a container is open.
          want = stack.back() == '{' ? Want::kKey : Want::kValue;
          i = skipSpace(in, i + 1);
          continue;
        }
        if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          stack.pop_back();
          // The pop comes first, so the closer is indented like the line that opened the
          // container.
          newline(&out, stack.size());
          out.push_back(c);
          ++i;
          break;  // a complete value
        }
        return std::nullopt;
    }
    // A value has just been completed.
    if (stack.empty()) {
      done = true;
    } else {
      want = Want::kCommaOrClose;
    }
    i = skipSpace(in, i);
  }
  // Reached for empty input and for text that ends too early, such as a lone {.
  if (!done) return std::nullopt;
  return out;
}

}  // namespace quorvik::cli

#include "util/text.h"

#include <fmt/format.h>

#include <array>

namespace quorvik::util {

namespace {

// How a byte below 0x20, or 0x7f, is written. Quote names every escape %q
// names (\a \b \f \n \r \t \v); log lines name only the three that
// ordinary text holds (\n \r \t), so a bell or a form feed stands out as
// \x07 or \x0c. Every other such byte is \xNN in both.
enum class ControlNames { kQuote, kLog };

// The letter that names control byte c in an escape (n for \n), or 0 when
// the byte is written as \xNN.
char controlLetter(unsigned char c, ControlNames names) {
  switch (c) {
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      break;
  }
  if (names == ControlNames::kLog) return 0;
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// Appends the escape of control byte c (below 0x20, or 0x7f).
void appendControlEscape(std::string* out, unsigned char c, ControlNames names) {
  if (char letter = controlLetter(c, names)) {
    out->push_back('\\');
    out->push_back(letter);
  } else {
    *out += fmt::format("\\x{:02x}", c);
  }
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Decodes the code point of a valid sequence of length n at s[i].
uint32_t decode(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (n) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool isUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n > 1) {
      uint32_t r = decode(s, i, n);
      if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
        out += r <= 0xFFFF ? fmt::format("\\u{:04x}", r) : fmt::format("\\U{:08x}", r);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isControl(c)) {
      appendControlEscape(&out, c, ControlNames::kQuote);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isControl(c)) {
      appendControlEscape(&out, c, ControlNames::kLog);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // From the front.
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0 || !isUnicodeSpace(decode(s, i, n))) break;
    i += n;
  }
  s.remove_prefix(i);
  // From the back: step back over continuation bytes to a sequence start.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    size_t n = Utf8SequenceLength(s, start);
    if (n != s.size() - start || !isUnicodeSpace(decode(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quorvik::util

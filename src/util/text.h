// Text helpers shared by every module: quoting in the %q style, escaping of
// control characters for logs and terminals, trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvik::util {

// Double-quoted with special characters escaped, as %q prints a string:
// \" \\ \a \b \f \n \r \t \v, other control bytes and bytes that are not
// valid UTF-8 as \xNN; valid non-ASCII characters are kept.
std::string Quote(std::string_view s);

// Host text made safe for a log line or a terminal: bytes below 0x20 and
// 0x7f are written escaped (\n, \t, \r, \x1b, \x7f); everything else,
// backslashes included, unchanged.
std::string EscapeControl(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when
// the bytes there are not valid UTF-8: overlong forms, surrogates, code
// points above U+10FFFF and sequences cut short are all invalid. Requires
// i < s.size().
size_t Utf8SequenceLength(std::string_view s, size_t i);

// `s` without leading and trailing white space (ASCII white space and the
// Unicode white-space characters).
std::string_view TrimSpace(std::string_view s);

}  // namespace quorvik::util

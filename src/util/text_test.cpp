#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace quorvik::util {
namespace {

// Quote and EscapeControl share one table of control-byte escapes but spell
// different sets by name; these rows pin both forms for every byte where they
// part, and for the bytes where they agree.
TEST(TextTest, QuoteAndEscapeControlSideBySide) {
  struct {
    std::string in;
    const char* quoted;
    const char* escaped;
  } cases[] = {
      // Named in both.
      {"\n", R"("\n")", R"(\n)"},
      {"\r", R"("\r")", R"(\r)"},
      {"\t", R"("\t")", R"(\t)"},
      // Named by Quote only.
      {"\a", R"("\a")", R"(\x07)"},
      {"\b", R"("\b")", R"(\x08)"},
      {"\f", R"("\f")", R"(\x0c)"},
      {"\v", R"("\v")", R"(\x0b)"},
      // \xNN in both.
      {std::string(1, '\0'), R"("\x00")", R"(\x00)"},
      {"\x1b", R"("\x1b")", R"(\x1b)"},
      {"\x7f", R"("\x7f")", R"(\x7f)"},
      // Not control bytes: Quote escapes them, log text keeps them.
      {"\"", R"("\"")", "\""},
      {"\\", R"("\\")", "\\"},
      {"\xff", R"("\xff")", "\xff"},
      {"\xC2\x85", R"("\u0085")", "\xC2\x85"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(EscapeControl(c.in), c.escaped) << c.quoted;
  }
}

TEST(TextTest, Utf8SequenceLength) {
  struct {
    const char* in;
    size_t want;
  } cases[] = {
      {"a", 1},
      {"\xC2\xA0", 2},
      {"\xE2\x80\xA8", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\x80", 0},              // continuation byte first
      {"\xC1\xBF", 0},          // overlong two-byte form
      {"\xE0\x9F\xBF", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xE2\x80", 0},  // cut short
      {"\xC2x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.in, 0), c.want) << Quote(c.in);
  }
}

// JSON strings and %q quoting judge validity the same way: whatever Quote
// keeps as a character, the JSON writer keeps too, and whatever Quote writes
// as \xNN, the JSON writer replaces with U+FFFD.
TEST(TextTest, JsonAndQuoteAgreeOnValidity) {
  struct {
    const char* in;
    const char* json;
  } cases[] = {
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string json;
    AppendJsonString(&json, c.in);
    EXPECT_EQ(json, c.json) << Quote(c.in);
  }
}

}  // namespace
}  // namespace quorvik::util

/*
 * Checks the helpers for durations, JSON, timestamps, statuses, text and contexts against exact
 * results. The duration tests push tables of inputs through one call per row, so a new case is a
 * new row. Expected strings are compared whole, down to spaces and escapes, so a change of wording
 * in a helper shows up here. The context test is the one that depends on a real clock.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "util/duration.h"
#include "util/json.h"
#include "util/status.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::util {
namespace {

// A bare number is nanoseconds: 1500 prints as 1.5 microseconds and 7 as 7ns. From one minute up
// the smaller units stay even when zero, so 72 hours is 72h0m0s; below a second a single smaller
// unit carries the fraction.
TEST(DurationTest, FormatTable) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {60 * kSecond, "1m0s"},
      {90 * kSecond, "1m30s"},
      {72 * kHour, "72h0m0s"},
      {90 * kMinute, "1h30m0s"},
      {1500 * kMillisecond, "1.5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {1500, "1.5\xC2\xB5s"},
      {7, "7ns"},
      {-2 * kMinute, "-2m0s"},
      {kMinute + 500 * kMillisecond, "1m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
}

TEST(DurationTest, ParseTable) {
  struct {
    const char* text;
    Duration want;
  } ok[] = {
      {"90s", 90 * kSecond},
      {"2m", 2 * kMinute},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"72h", 72 * kHour},
      {"0", 0},
      {"-2m", -2 * kMinute},
      {"+5s", 5 * kSecond},
      {"500ms", 500 * kMillisecond},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"10ns", 10},
      // The ends of the 64-bit range.
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"4611686018427387904ns4611686018427387903ns", INT64_MAX},
  };
  // The value may be read only after the check, so the assertion ends the test at the first
  // refused text. The error is read only in that failing branch.
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Two terms of 2^63 ns add up to 2^64, which is 0 in 64 bits, so an unchecked sum would return
  // just the trailing 1h. Two terms of 2^62 pass the limit by exactly one.
  struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"abc", "time: invalid duration \"abc\""},
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      // Sums past the 64-bit range are refused, not wrapped round.
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036854775808ns9223372036854775808ns1h",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns1h\""},
      {"4611686018427387904ns4611686018427387904ns",
       "time: invalid duration \"4611686018427387904ns4611686018427387904ns\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(JsonWriterTest, EscapesAndShapes) {
  JsonWriter w;
  w.BeginObject()
      .Key("s")
      .String("<a&b>\"\\\n\x01 \xE2\x80\xA8 \xff")
      .Key("n")
      .Int(-42)
      .Key("l")
      .BeginArray()
      .Bool(true)
      .Null()
      .EndArray()
      .Key("raw")
      .Raw("{\"x\": 1}")
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\"s\":\"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\\u0001 \\u2028 \\ufffd\",\"n\":-42,"
            "\"l\":[true,null],\"raw\":{\"x\": 1}}");
}

TEST(TimeTest, Rfc3339RoundTrip) {
  auto t = ParseRFC3339("2026-03-01T14:05:09.5Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-03-01T14:05:09.5Z");
  EXPECT_EQ(FormatRFC3339(*t), "2026-03-01T14:05:09Z");
  auto u = ParseRFC3339("2026-03-01T15:05:09+01:00");
  ASSERT_TRUE(u.has_value());
  // 15:05:09 at +01:00 is 14:05:09 UTC, the same second as the first time, whose half second is
  // not part of unix_sec. Formatting gives back the offset that was parsed.
  EXPECT_EQ(u->unix_sec, t->unix_sec);
  EXPECT_EQ(FormatRFC3339(*u), "2026-03-01T15:05:09+01:00");
  EXPECT_FALSE(ParseRFC3339("2026-03-01 14:05:09Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2026-02-30T14:05:09Z").has_value());
}

// On Linux errno 2 is ENOENT, which maps to kNotFound. Wrapping puts text in front and keeps the
// code, and Root still gives the first errno.
TEST(StatusTest, WrapKeepsCause) {
  Status inner = Status::FromErrno(2);
  Status outer = Status::Wrap("read config", inner);
  EXPECT_EQ(outer.message(), "read config: no such file or directory");
  EXPECT_TRUE(outer.Is(ErrorCode::kNotFound));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.Root().sys_errno(), 2);
}

TEST(TextTest, QuoteAndEscape) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\n\x1b"), "\"a\\\"b\\n\\x1b\"");
  // Unlike Quote, this adds no quotation marks. The printable rest of the escape sequence, [31m,
  // stays as it is.
  EXPECT_EQ(EscapeControl("x\ny\x1b[31m\x7f"), "x\\ny\\x1b[31m\\x7f");
  EXPECT_EQ(TrimSpace(" \t secret\n\xC2\xA0"), "secret");
}

}  // namespace
}  // namespace quorvik::util

#include "util/context.h"

namespace quorvik::util {
namespace {

TEST(ContextTest, ChildrenFollowParentAndDoNotPileUp) {
  auto root = Context::Background();
  for (int i = 0; i < 1000; ++i) {
    auto child = Context::WithTimeout(root, std::chrono::seconds(5));
    EXPECT_FALSE(child->Done());
  }
  auto kept = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(kept);
  // Cancelling root reaches the grandchild through kept, and a child made afterwards starts out
  // done.
  root->Cancel();
  EXPECT_TRUE(kept->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err().message(), "context canceled");
  auto late = Context::WithCancel(root);
  EXPECT_TRUE(late->Done());
  // The 1ms deadline passes long before the 5s limit of the wait, and a timeout gives a different
  // error text from a cancel.
  auto timed = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  EXPECT_TRUE(timed->WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(timed->Err().message(), "context deadline exceeded");
}

}  // namespace
}  // namespace quorvik::util

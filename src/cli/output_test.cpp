/*
 * Checks the text helpers with fixed inputs and exact expected results. The tests share no state,
 * so their order does not matter. The table-driven ones print the input of a failing row.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

namespace quorvik::cli {
namespace {

// The rows sit on both sides of the half: 1499999999 ns is one nanosecond short of 1.5 s and
// rounds down, while 1500 ms goes up to 2 s.
TEST(RoundToSecond, HalvesGoAwayFromZero) {
  struct {
    util::Duration in, want;
  } cases[] = {
      {0, 0},
      {499 * util::kMillisecond, 0},
      {500 * util::kMillisecond, util::kSecond},
      {1500 * util::kMillisecond, 2 * util::kSecond},
      {1499999999, util::kSecond},
      {-500 * util::kMillisecond, -util::kSecond},
      {-499 * util::kMillisecond, 0},
      {3600 * util::kSecond + 250 * util::kMillisecond, 3600 * util::kSecond},
  };
  for (const auto& c : cases) EXPECT_EQ(roundToSecond(c.in), c.want) << c.in;
}

TEST(PadRight, PadsAndNeverCuts) {
  EXPECT_EQ(padRight("high", 8), "high    ");
  EXPECT_EQ(padRight("new_listening_port", 20), "new_listening_port  ");
  EXPECT_EQ(padRight("a_very_long_collector", 12), "a_very_long_collector");
}

TEST(FormatClock, UsesTheValuesOwnZone) {
  // 2026-03-01 14:05:09.7 UTC shown one hour east.
  util::Time t = util::InZone(1772373909, 700000000, 3600, "CET");
  // The offset of 3600 s moves 14 to 15 hours, and the .7 s must not round the seconds up to 10.
  EXPECT_EQ(formatClock(t), "2026-03-01 15:05:09");
  EXPECT_EQ(formatClock(util::InUTC(1772373909, 0)), "2026-03-01 14:05:09");
}

TEST(ReindentJson, KeepsKeyOrderAndEscapesHtml) {
  std::string in =
      R"({"z":{"b":true,"a":true},"a":[],"m":{},"list":[1,-2.5e3,"x<y>&z",null,false],)"
      R"("esc":"q\"\u00e9\\"})";
  auto got = reindentJson(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "{\n"
            "  \"z\": {\n"
            "    \"b\": true,\n"
            "    \"a\": true\n"
            "  },\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2.5e3,\n"
            "    \"x\\u003cy\\u003e\\u0026z\",\n"
            "    null,\n"
            "    false\n"
            "  ],\n"
            "  \"esc\": \"q\\\"\\u00e9\\\\\"\n"
            "}");
}

TEST(ReindentJson, WhiteSpaceInTheStoredTextIsDropped) {
  auto got = reindentJson(" { \"a\" : [ ] ,\n\"b\":{ } } \n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\n  \"a\": [],\n  \"b\": {}\n}");
}

// Some rows fail only after a valid start: {} {} has text after the value, and {"a":1] closes with
// the wrong bracket.
TEST(ReindentJson, RefusesInvalidText) {
  const char* cases[] = {
      "",   "{",  "{\"a\"}", "{\"a\":1,}", "[1,]",      "[1 2]",   "{} {}",     "01",
      "1.", "-",  "tru",     "\"a",        "\"\t\"",    "\"\\x\"", "\"\\u12\"", "{1:2}",
      "[}", "{]", "nul",     "{\"a\":1]",  "[\"a\":1]", "1e",      "{\"a\" 1}", "]",
  };
  for (const char* c : cases) EXPECT_FALSE(reindentJson(c).has_value()) << c;
}

TEST(ReindentJson, ScalarsAndDeepNesting) {
  EXPECT_EQ(reindentJson("42").value_or("?"), "42");
  EXPECT_EQ(reindentJson("[[[]]]").value_or("?"), "[\n  [\n    []\n  ]\n]");
  // The innermost of 1000 brackets finds 999 open containers, below the limit; the 1001st finds
  // 1000 and is refused.
  std::string ok(1000, '[');
  ok += std::string(1000, ']');
  EXPECT_TRUE(reindentJson(ok).has_value());
  std::string deep(1001, '[');
  deep += std::string(1001, ']');
  EXPECT_FALSE(reindentJson(deep).has_value());
}

}  // namespace
}  // namespace quorvik::cli

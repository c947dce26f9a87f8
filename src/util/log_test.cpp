// The two log forms: text lines keep their exact layout, JSON lines are one
// object each with host text escaped by JSON's rules.
#include "util/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvik::util {
namespace {

using ::testing::MatchesRegex;

TEST(LogTest, JsonLineShape) {
  EXPECT_EQ(FormatJsonLogLine("2026-12-14T10:37:44.000001Z", "info", "a \"b\"\x1b[2J\n<x>", "", ""),
            "{\"time\":\"2026-12-14T10:37:44.000001Z\",\"level\":\"info\","
            "\"msg\":\"a \\\"b\\\"\\u001b[2J\\n\\u003cx\\u003e\"}");
  // The record goes in as finished JSON, so its own quotes must come out unescaped.
  EXPECT_EQ(FormatJsonLogLine("t", "warning", "m", "anomaly", "{\"id\":\"1\"}"),
            "{\"time\":\"t\",\"level\":\"warning\",\"msg\":\"m\",\"anomaly\":{\"id\":\"1\"}}");
}

TEST(LogTest, FormsAndLevels) {
  struct {
    LogFormat format;
    const char* line;
    const char* want;  // regex of what reaches standard error
  } cases[] = {
      {LogFormat::kText, "Switched to monitoring mode.",
       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Switched to monitoring mode\\.\n"},
      {LogFormat::kJson, "Switched to monitoring mode.\n",
       "\\{\"time\":\"[0-9-]{10}T[0-9:]{8}\\.[0-9]{6}(Z|[+-][0-9]{2}:[0-9]{2})\","
       "\"level\":\"info\",\"msg\":\"Switched to monitoring mode\\.\"\\}\n"},
      {LogFormat::kJson, "[process] save error: disk full",
       "\\{\"time\":\"[^\"]+\",\"level\":\"error\",\"msg\":\"\\[process\\] save error: disk "
       "full\"\\}\n"},
  };
  for (const auto& c : cases) {
    SetLogFormat(c.format);
    ::testing::internal::CaptureStderr();
    LogLine(c.line);
    std::string got = ::testing::internal::GetCapturedStderr();
    // MatchesRegex has to match the whole capture. The second case ends in a newline and the
    // others do not, yet all three expect exactly one.
    EXPECT_THAT(got, MatchesRegex(c.want)) << c.line;
  }
  // The form is process-wide state, so it is set back to text for the check below and for tests
  // that run later.
  SetLogFormat(LogFormat::kText);
  ::testing::internal::CaptureStderr();
  LogRecord("[ANOMALY] x", "warning", "anomaly", "{}");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("[0-9/]+ [0-9:]+ \\[ANOMALY\\] x\n"));
}

}  // namespace
}  // namespace quorvik::util

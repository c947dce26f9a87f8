/*
 * Pins the exact text of the anomaly encoders with tables of cases. Each case starts from a fresh
 * sample(), changes some fields and compares whole strings, so a reordered key or a different
 * escape fails. The JSON cases run under both rule sets, as a single object and as a list of one,
 * while a separate test covers longer lists and the collecting of nulled ids. The log line has its
 * own table because it escapes differently from JSON.
 */
#include "storage/anomaly_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvik::storage {
namespace {

// 2026-03-01 14:05:09.5 UTC
constexpr int64_t kInstant = 1772373909;

Anomaly sample() {
  Anomaly a;
  a.id = "a1";
  a.collector = "process";
  a.type = "new_process";
  a.severity = "medium";
  a.summary = "New process: /tmp/x";
  a.details = "{\"pid\":42}";
  // The fraction is in nanoseconds and loses its trailing zeros when printed: 500000000 becomes .5
  // in 14:05:09.5Z.
  a.detected_at = util::InUTC(kInstant, 500000000);
  return a;
}

// Holds the keys before "summary", which no case in the table changes, and ends in a comma so that
// each expected tail can start at "summary".
constexpr const char* kHead =
    R"({"id":"a1","collector":"process","anomaly_type":"new_process","severity":"medium",)";

// Where the outputs part ways: the pass-on rules (store, cloud message,
// JSON log) hand a row on as stored, the report rules (`anomalies list
// --json`) always parse and show a stored time that is not one as stored.
TEST(AnomalyEncoderTest, EachRuleSetWritesItsOwnBytes) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Anomaly*);
    const char* pass_on;  // after kHead
    const char* report;   // after kHead
    bool nulled;          // the report named the id as shown-as-null
  };
  const Case cases[] = {
      {"plain", [](Anomaly*) {},
       R"("summary":"New process: /tmp/x","details":{"pid":42},)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       R"("summary":"New process: /tmp/x","details":{"pid":42},)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       false},
      {"details inlined as stored, spacing kept",
       [](Anomaly* a) {
         // The report parses details only to choose between the text and null; it never writes the
         // parsed form, so these spaces must survive there too.
         a->details = "{ \"pid\" : 42 }";
         a->synced = true;
       },
       R"("summary":"New process: /tmp/x","details":{ "pid" : 42 },)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":true})",
       R"("summary":"New process: /tmp/x","details":{ "pid" : 42 },)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":true})",
       false},
      {"empty details", [](Anomaly* a) { a->details = ""; },
       R"("summary":"New process: /tmp/x","details":null,)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       R"("summary":"New process: /tmp/x","details":null,)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       true},
      {"details not JSON", [](Anomaly* a) { a->details = "{broken"; },
       R"("summary":"New process: /tmp/x","details":{broken,)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       R"("summary":"New process: /tmp/x","details":null,)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       true},
      {"details not UTF-8", [](Anomaly* a) { a->details = "\"\xff\""; },
       "\"summary\":\"New process: /tmp/x\",\"details\":\"\xff\","
       "\"detected_at\":\"2026-03-01T14:05:09.5Z\",\"synced\":false}",
       R"("summary":"New process: /tmp/x","details":null,)"
       R"("detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       true},
      {"stored time not a time",
       [](Anomaly* a) {
         // An unreadable time is this pair: the epoch in detected_at and the stored text beside
         // it. Pass-on prints the first, the report the second.
         a->detected_at = util::Time{};
         a->detected_at_unreadable = "yesterday <noon>";
       },
       R"("summary":"New process: /tmp/x","details":{"pid":42},)"
       R"("detected_at":"1970-01-01T00:00:00Z","synced":false})",
       R"("summary":"New process: /tmp/x","details":{"pid":42},)"
       R"("detected_at":"yesterday \u003cnoon\u003e","synced":false})",
       false},
      {"host text escaped as JSON",
       [](Anomaly* a) { a->summary = "New process: /tmp/a\"b\n<&>\x01\xe2\x80\xa8\xc3"; },
       R"("summary":"New process: /tmp/a\"b\n\u003c\u0026\u003e\u0001\u2028\ufffd",)"
       R"("details":{"pid":42},"detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       R"("summary":"New process: /tmp/a\"b\n\u003c\u0026\u003e\u0001\u2028\ufffd",)"
       R"("details":{"pid":42},"detected_at":"2026-03-01T14:05:09.5Z","synced":false})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Anomaly a = sample();
    c.change(&a);
    const std::string pass_on = std::string(kHead) + c.pass_on;
    const std::string report = std::string(kHead) + c.report;
    EXPECT_EQ(AnomalyJson(a), pass_on);
    EXPECT_EQ(AnomalyJson(a, kPassOnRules), pass_on);
    EXPECT_EQ(ToJson(a), pass_on);
    EXPECT_EQ(AnomalyJson(a, kReportRules), report);

    std::vector<std::string> nulled;
    // Pass-on rules do not parse details, so even "{broken" adds no id. The list must still be
    // empty here, because the next call appends to the same vector.
    EXPECT_EQ(AnomalyListJson({a}, kPassOnRules, &nulled), "[" + pass_on + "]");
    EXPECT_TRUE(nulled.empty());
    EXPECT_EQ(AnomalyListJson({a}, kReportRules, &nulled), "[" + report + "]");
    EXPECT_EQ(nulled, c.nulled ? std::vector<std::string>{"a1"} : std::vector<std::string>{});
  }
}

TEST(AnomalyEncoderTest, ListKeepsOrderAndNamesEveryNulledDetails) {
  Anomaly good = sample();
  Anomaly bad = sample();
  bad.id = "b2";
  bad.details = "not json";
  Anomaly worse = sample();
  worse.id = "c3";
  worse.details = "";

  EXPECT_EQ(AnomalyListJson({}), "[]");
  EXPECT_EQ(ToJson(std::vector<Anomaly>{}), "[]");
  // An invalid entry comes before the valid one, so the parser shared across the list has to work
  // again after a failed parse.
  const std::vector<Anomaly> list = {bad, good, worse};
  EXPECT_EQ(ToJson(list),
            "[" + AnomalyJson(bad) + "," + AnomalyJson(good) + "," + AnomalyJson(worse) + "]");
  EXPECT_EQ(AnomalyListJson(list), ToJson(list));
  // A null collector is allowed: the details are still written as null, just not reported.
  EXPECT_EQ(AnomalyListJson(list, kReportRules, nullptr),
            "[" + AnomalyJson(bad, kReportRules) + "," + AnomalyJson(good, kReportRules) + "," +
                AnomalyJson(worse, kReportRules) + "]");

  // The existing entry shows that ids are appended and the vector is not cleared. The good
  // anomaly, a1, sits between the two others and must not be named.
  std::vector<std::string> nulled = {"earlier"};
  (void)AnomalyListJson(list, kReportRules, &nulled);
  EXPECT_EQ(nulled, (std::vector<std::string>{"earlier", "b2", "c3"}));
}

// Only control characters change here: a tab becomes \t, byte 1b becomes \x1b and 7f becomes \x7f,
// while <, >, quotes and backslashes stay as they are, unlike in the JSON. Empty fields keep their
// separators, so the line's shape does not depend on its content.
TEST(AnomalyEncoderTest, LogLineEscapesControlCharactersOfEveryField) {
  struct Case {
    const char* severity;
    const char* collector;
    const char* type;
    const char* summary;
    const char* want;
  };
  const Case cases[] = {
      {"medium", "process", "new_process", "New process: /tmp/x",
       "[ANOMALY] medium | process | new_process: New process: /tmp/x"},
      {"high", "network", "new_listening_port", "New listening port: 4444 <tcp> \"x\" \\",
       "[ANOMALY] high | network | new_listening_port: New listening port: 4444 <tcp> \"x\" \\"},
      {"lo\tw", "cr\x1bon", "t\x7f", "New process: /tmp/x\n1\r",
       "[ANOMALY] lo\\tw | cr\\x1bon | t\\x7f: New process: /tmp/x\\n1\\r"},
      {"", "", "", "", "[ANOMALY]  |  | : "},
  };
  for (const Case& c : cases) {
    Anomaly a = sample();
    a.severity = c.severity;
    a.collector = c.collector;
    a.type = c.type;
    a.summary = c.summary;
    EXPECT_EQ(AnomalyLogLine(a), c.want) << c.summary;
  }
}

}  // namespace
}  // namespace quorvik::storage

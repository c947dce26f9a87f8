#include "cli/json_output.h"

#include <gtest/gtest.h>

#include "storage/anomaly_json.h"

namespace quorvik::cli {
namespace {

// The document is the encoder's report form in its envelope: details that
// are not JSON are null and named for the warning, a stored time that is
// not a time is shown as stored, and the line ends the document.
TEST(AnomaliesDocumentTest, WrapsTheReportFormOfEachAnomaly) {
  storage::Anomaly ok;
  ok.id = "a1";
  ok.collector = "cron";
  ok.type = "new_cron_job";
  ok.severity = "high";
  ok.summary = "New cron job";
  ok.details = "{\"line\":\"* * * * * x\"}";
  ok.detected_at = util::InUTC(1772373909, 0);
  ok.synced = true;
  storage::Anomaly broken = ok;
  broken.id = "b2";
  broken.details = "{";
  broken.detected_at = util::Time{};
  broken.detected_at_unreadable = "garbage";

  std::vector<std::string> bad;
  EXPECT_EQ(AnomaliesDocument({ok, broken}, &bad),
            R"({"anomalies":[{"id":"a1","collector":"cron","anomaly_type":"new_cron_job",)"
            R"("severity":"high","summary":"New cron job","details":{"line":"* * * * * x"},)"
            R"("detected_at":"2026-03-01T14:05:09Z","synced":true},)"
            R"({"id":"b2","collector":"cron","anomaly_type":"new_cron_job",)"
            R"("severity":"high","summary":"New cron job","details":null,)"
            R"("detected_at":"garbage","synced":true}]})"
            "\n");
  EXPECT_EQ(bad, std::vector<std::string>{"b2"});
  EXPECT_EQ(AnomaliesDocument({}, nullptr), "{\"anomalies\":[]}\n");
  EXPECT_EQ(AnomaliesDocument({broken}, nullptr),
            "{\"anomalies\":" + storage::AnomalyListJson({broken}, storage::kReportRules) + "}\n");
}

}  // namespace
}  // namespace quorvik::cli

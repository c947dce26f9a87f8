/*
 * Checks the state values both through their methods and as raw table rows, and then
 * RestartLearning, which combines a reset of the collected data with new state values. The fixture
 * supplies the open store and raw access to the same database, so a test can prepare rows, call
 * the store and compare what was really stored. The failure cases drop a table to make one chosen
 * step fail.
 */
#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "storage/store_test_support.h"

namespace quorvik::storage {
namespace {

using testing::RawDb;

class StateTest : public testing::StoreTest {
 protected:
  // Sorting by key makes the text independent of the order in which the values were written.
  std::string stateRows() {
    return RawDb::Rows(raw(), "SELECT key, value FROM state ORDER BY key");
  }
  // The table name is joined into the SQL because SQLite cannot bind a name as a parameter.
  std::string count(const char* table) {
    return RawDb::Query(raw(), std::string("SELECT COUNT(*) FROM ") + table);
  }
};

TEST_F(StateTest, TimesAreWrittenAsRfc3339AndReadBackAsTextOrTime) {
  const util::Time at = util::InUTC(1772373909, 0);  // 2026-03-01 14:05:09 UTC
  ASSERT_TRUE(store_->State().SetLearningStartedAt(at).ok());
  ASSERT_TRUE(store_->State().SetLearningCompletedAt(at).ok());
  ASSERT_TRUE(store_->State().SetBaselinesSentAt(at).ok());
  ASSERT_TRUE(store_->State().SetCloudResetAt(at).ok());
  EXPECT_EQ(stateRows(),
            "baselines_sent_at|2026-03-01T14:05:09Z\n"
            "cloud_reset_at|2026-03-01T14:05:09Z\n"
            "learning_completed_at|2026-03-01T14:05:09Z\n"
            "learning_started_at|2026-03-01T14:05:09Z\n");
  EXPECT_EQ(store_->State().LearningStartedAtText().value(), "2026-03-01T14:05:09Z");
  auto started = store_->State().LearningStartedAt();
  ASSERT_TRUE(started.has_value() && started->has_value());
  // Compares the seconds since the epoch, which do not depend on the zone the parsed time is held
  // in.
  EXPECT_EQ((*started)->unix_sec, at.unix_sec);
  ASSERT_TRUE(store_->State().ClearBaselinesSentAt().ok());
  EXPECT_EQ(store_->State().BaselinesSentAtText().value(), "");
}

TEST_F(StateTest, EmptyTimeIsNoneAndUnreadableTextIsAParseErrorQuotingIt) {
  EXPECT_EQ(store_->State().Mode().value(), "");
  auto none = store_->State().LearningCompletedAt();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The quote inside the text checks the escaping: the error must show it with a backslash before
  // it.
  ASSERT_TRUE(store_->State().SetLearningStartedAtText("x\"y").ok());
  auto bad = store_->State().LearningStartedAt();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kParse);
  EXPECT_EQ(bad.error().message(), "stored text \"x\\\"y\" is not a time");
  // A failed parse changes nothing in the table, so the raw form still returns the text for
  // showing or repair.
  EXPECT_EQ(store_->State().LearningStartedAtText().value(), "x\"y");
}

TEST_F(StateTest, RestartLearningEmptiesTheTablesAndWritesTheNewPeriod) {
  const util::Time at = util::InUTC(1772373909, 0);
  // With a start time, only the start and the mode are rewritten. Without one, both times become
  // empty text, but their rows remain.
  struct {
    std::optional<util::Time> started_at;
    std::string rows;
  } cases[] = {
      // An agent learning on from now: the last completion stays on record.
      {at,
       "learning_completed_at|2026-01-01T00:00:00Z\nlearning_started_at|2026-03-01T14:05:09Z\n"
       "mode|learning\n"},
      // No agent in this process: its next start sets the start.
      {std::nullopt, "learning_completed_at|\nlearning_started_at|\nmode|learning\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same monitoring state, since the case before has rewritten it. The
    // anomaly outlives the first restart, so inserting it again must be allowed to do nothing.
    rawExec(
        "DELETE FROM state; INSERT INTO state VALUES ('mode', 'monitoring'), "
        "('learning_started_at', '2025-12-29T00:00:00Z'), "
        "('learning_completed_at', '2026-01-01T00:00:00Z');"
        "INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json) "
        "VALUES ('a1', 'process', 'new_process', 'medium', 's', '{}') ON CONFLICT DO NOTHING;");
    ASSERT_TRUE(store_->Snapshots().Save("process", "{}").ok());
    Baseline b{"process", "{}", 1, at, at};
    ASSERT_TRUE(store_->Baselines().Save(b).ok());
    ASSERT_TRUE(store_->Baselines().SaveRunningFold({"process", 1, 1, 1, at, "{}", false}).ok());

    ASSERT_TRUE(store_->RestartLearning(c.started_at).ok());
    EXPECT_EQ(stateRows(), c.rows);
    EXPECT_EQ(count("snapshots"), "0");
    EXPECT_EQ(count("baseline"), "0");
    EXPECT_EQ(count("running_folds"), "0");
    // Anomalies are findings already reported, not learned data, and a restart keeps them.
    EXPECT_EQ(count("anomalies"), "1");
  }
}

TEST_F(StateTest, RestartLearningStopsAtTheFirstFailure) {
  ASSERT_TRUE(store_->State().SetMode("monitoring").ok());
  // Without this table the reset fails, and the mode must then still be the old one.
  rawExec("DROP TABLE baseline");
  Status s = store_->RestartLearning(std::nullopt);
  EXPECT_EQ(s.message(),
            "reset baseline: " + path_ + ": SQL logic error: no such table: baseline (1)");
  EXPECT_EQ(store_->State().Mode().value(), "monitoring");

  // Opening again lets the reset succeed, so this time the failure comes from the state write. Its
  // message lacks the "reset baseline:" prefix, which tells the two steps apart.
  store_ = open();  // puts the baseline table back
  rawExec("DROP TABLE state");
  s = store_->RestartLearning(std::nullopt);
  // A state write fails with the store's error itself.
  EXPECT_EQ(s.message(), path_ + ": SQL logic error: no such table: state (1)");
}

}  // namespace
}  // namespace quorvik::storage

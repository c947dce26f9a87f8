/*
 * Checks the filtered anomaly reads and the acceptance of anomalies into baselines by running them
 * on a store and comparing what comes back with what the tables hold. Tests call the operations
 * through store_ and use raw() to insert hand-written rows, read tables directly or ask SQLite for
 * a query plan. The read tests seed rows first and then compare the ids that Find returns. The
 * acceptance tests need a baseline saved for a collector before Accept can edit it, and look at
 * baseline and acceptances afterwards, since both must change together or not at all.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/sqlite.h"
#include "storage/store_test_support.h"
#include "storage/timetext.h"
#include "testutil/testutil.h"

// The cases name only the filter fields they set; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvik::storage {
namespace {

using testing::RawDb;
using testing::ScopedTZ;
using testutil::TempDir;

// 2026-03-01 14:05:09 UTC
constexpr int64_t kInstant = 1772373909;

class OperatorOpsTest : public testing::StoreTest {
 protected:
  // Runs SQL past the store, for rows in time formats that Save would not produce. The ASSERT only
  // leaves this helper: the calling test goes on after a failure, though it is marked as failed.
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Reduces a Find to its ids, in the order returned, so that a case can state both membership and
  // order in one list. A failed read is reported here and gives an empty list, so a case that
  // expects no rows still fails on an error.
  std::vector<std::string> ids(const AnomalyFilter& f) {
    auto got = store_->Anomalies().Find(f);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const auto& a : *got) out.push_back(a.id);
    }
    return out;
  }
};

// One row of the seeded table. The age is in minutes before the test's fixed `now`, so the cutoffs
// in the cases can be compared with it directly.
struct Seed {
  const char* id;
  const char* collector;
  const char* type;
  const char* severity;
  int minutes_ago;
};

// Newest first: the order every newest-first query returns them in.
const Seed kSeeds[] = {
    {"a1", "users", "new_user", "critical", 1},
    {"a2", "network", "new_listening_port", "high", 5},
    {"a3", "process", "new_process", "medium", 10},
    {"a4", "network", "new_outbound_dest", "medium", 30},
    {"a5", "filesystem", "config_changed", "high", 90},
    {"a6", "users", "new_ssh_key", "critical", 180},
    {"a7", "cron", "new_cron_job", "high", 600},
    {"a8", "process", "new_process", "medium", 1500},
    {"a9", "users", "new_login_source", "medium", 3000},
};

// Pins Find's filters alone and combined. The zone is one hour ahead of UTC throughout the seeded
// range, 50 hours back from 1 March, so here text order and time order agree and the expected
// lists can follow kSeeds.
TEST_F(OperatorOpsTest, FilterCombinationsOnASeededTable) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const util::Time now = util::InLocal(kInstant, 0);
  for (const Seed& s : kSeeds) {
    Anomaly a;
    a.id = s.id;
    a.collector = s.collector;
    a.type = s.type;
    a.severity = s.severity;
    a.summary = std::string("summary ") + s.id;
    a.details = "{}";
    a.detected_at = util::Add(now, -s.minutes_ago * util::kMinute);
    ASSERT_TRUE(store_->Anomalies().Save(a).ok());
  }
  // A cutoff in the unit of Seed::minutes_ago. since(60) is 13:05:09 UTC, which the SQL widens by
  // 14 hours to the text 2026-02-28 23:05:09. That lets a5, a6 and a7 through (a7 reads 2026-03-01
  // 05:05:09), and the exact check in Find then drops them. since(90) is the very instant of a5,
  // which must stay.
  auto since = [&](int minutes) { return util::Add(now, -minutes * util::kMinute); };
  // Designated initializers must follow the order in which AnomalyFilter declares its fields, so
  // reordering that struct breaks these lines. The case with since, severity and limit matters
  // most: there Find counts the limit itself, after the exact time check, and has to stop at a5
  // although a6 matches too.
  struct {
    const char* name;
    AnomalyFilter f;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}},
      {"limit", {.limit = 3}, {"a1", "a2", "a3"}},
      {"limit 0", {.limit = 0}, {}},
      {"high and above", {.severities = {"high", "critical"}}, {"a1", "a2", "a5", "a6", "a7"}},
      {"critical", {.severities = {"critical"}}, {"a1", "a6"}},
      {"high and above, -n 2", {.severities = {"high", "critical"}, .limit = 2}, {"a1", "a2"}},
      {"collector", {.collector = "users"}, {"a1", "a6", "a9"}},
      {"type", {.type = "new_process"}, {"a3", "a8"}},
      {"collector and type", {.collector = "network", .type = "new_outbound_dest"}, {"a4"}},
      {"collector and a type of another collector",
       {.collector = "cron", .type = "new_process"},
       {}},
      {"since 1h", {.since = since(60)}, {"a1", "a2", "a3", "a4"}},
      {"since is inclusive", {.since = since(90)}, {"a1", "a2", "a3", "a4", "a5"}},
      {"since and severity",
       {.severities = {"high", "critical"}, .since = since(200)},
       {"a1", "a2", "a5", "a6"}},
      {"since, severity and limit",
       {.severities = {"high", "critical"}, .since = since(200), .limit = 3},
       {"a1", "a2", "a5"}},
      {"everything",
       {.severities = {"medium", "high", "critical"},
        .collector = "users",
        .type = "new_ssh_key",
        .since = since(24 * 60),
        .limit = 20},
       {"a6"}},
      {"oldest first", {.collector = "process", .oldest_first = true}, {"a8", "a3"}},
      {"since in the future", {.since = util::Add(now, util::kMinute)}, {}},
  };
  // The trace puts the case name into the failure message; without it a mismatch from the shared
  // EXPECT_EQ would not say which filter it belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.f), c.want);
  }
}

// detected_at is text in each row's own zone. A cutoff compared as text
// would misjudge rows written under another offset (the agent under one TZ,
// the command under another, or across a change of daylight saving time).
TEST_F(OperatorOpsTest, SinceJudgesEveryRowByItsInstant) {
  // Fixes the local zone so that the result does not depend on the machine; the offsets that
  // matter are written in the rows. By text alone two of them would be misjudged: east-before
  // reads 23:04:09 but is 14:04:09 UTC, before the cutoff, and west-after reads 02:06:09 but is
  // 14:06:09 UTC, after it. The widened SQL bound is 2026-03-01 00:05:09, low enough to let
  // west-after reach the exact check.
  ScopedTZ tz("UTC");
  // Each row is one minute around the cutoff 2026-03-01 14:05:09 UTC.
  exec(
      "INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json, "
      "detected_at) VALUES "
      "('east-after', 'process', 'new_process', 'medium', 's', '{}', '2026-03-01 23:06:09 +0900 "
      "JST'),"
      "('east-before', 'process', 'new_process', 'medium', 's', '{}', '2026-03-01 23:04:09 +0900 "
      "JST'),"
      "('west-after', 'process', 'new_process', 'medium', 's', '{}', '2026-03-01 02:06:09 -1200 "
      "-1200'),"
      "('west-before', 'process', 'new_process', 'medium', 's', '{}', '2026-03-01 02:04:09 -1200 "
      "-1200'),"
      "('iso-after', 'process', 'new_process', 'medium', 's', '{}', '2026-03-01T14:06:09Z'),"
      "('iso-before', 'process', 'new_process', 'medium', 's', '{}', '2026-03-01T14:04:09Z'),"
      "('kiribati-after', 'process', 'new_process', 'medium', 's', '{}', '2026-03-02 04:06:09 "
      "+1400 +1400')");
  AnomalyFilter f;
  f.since = util::InUTC(kInstant, 0);
  std::vector<std::string> got = ids(f);
  // Find orders by the stored text, which across zones is not the order of the instants:
  // kiribati-after comes first and west-after last, though all four are the same moment. Sorting
  // the ids leaves only membership to compare.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"east-after", "iso-after", "kiribati-after", "west-after"}));
}

// The list is served by idx_anomalies_time: newest rows first without a
// sort, and --since as a range on it, whatever else is filtered (collector
// and type are written +collector, +anomaly_type, as the reads write them,
// to keep them off idx_anomalies_repeat).
TEST_F(OperatorOpsTest, FilteredReadsWalkTheTimeIndex) {
  // The fragments are typed out here, not taken from prepareFilter, so a change to the shape of
  // its SQL has to be repeated in this list for the test to keep covering it.
  for (const char* where :
       {"", " WHERE severity IN ('high', 'critical')", " WHERE +collector = 'x'",
        " WHERE +anomaly_type = 'x'", " WHERE detected_at >= '2026'",
        " WHERE severity IN ('high') AND +collector = 'x' AND +anomaly_type = 'y' AND detected_at "
        ">= '2026'"}) {
    for (const char* order : {" ORDER BY detected_at DESC", " ORDER BY detected_at ASC"}) {
      std::string plan = RawDb::Rows(
          raw(), std::string("EXPLAIN QUERY PLAN SELECT id FROM anomalies") + where + order);
      // The plan must name the time index, and must not contain TEMP B-TREE, which is how SQLite
      // reports a separate sort for ORDER BY. A sort would read every matching row before the
      // first one is returned, and a small limit would no longer end the read early.
      EXPECT_NE(plan.find("idx_anomalies_time"), std::string::npos) << where << order << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << where << order << plan;
    }
  }
}

// Saves an anomaly and hands back the same record, ready to be passed to Accept. It uses EXPECT
// because the fatal ASSERT macros only work in functions that return void.
Anomaly stored(Store& store, const std::string& id, const std::string& collector,
               const std::string& type) {
  Anomaly a;
  a.id = id;
  a.collector = collector;
  a.type = type;
  a.severity = "high";
  a.summary = "summary " + id;
  a.details = "{}";
  a.detected_at = util::Now();
  EXPECT_TRUE(store.Anomalies().Save(a).ok());
  return a;
}

// Gives the baseline a count of 7 and fixed times, so a test can tell the fields Accept rewrites
// from those it must leave alone.
void saveBaseline(Store& store, const std::string& collector, const std::string& data) {
  Baseline b;
  b.collector = collector;
  b.data = data;
  b.snapshot_count = 7;
  b.first_seen = util::InUTC(kInstant, 0);
  b.last_updated = util::InUTC(kInstant, 0);
  ASSERT_TRUE(store.Baselines().Save(b).ok());
}

// The two process anomalies stand on either side of the users one, so the grouping is really
// exercised: one edit call per collector, in order of first appearance, with that collector's
// anomalies in list order.
TEST_F(OperatorOpsTest, AcceptEditsEachCollectorOnceAndRecordsEveryAnomaly) {
  saveBaseline(*store_, "process", "P");
  saveBaseline(*store_, "users", "U");
  std::vector<Anomaly> list = {stored(*store_, "1", "process", "new_process"),
                               stored(*store_, "2", "users", "new_user"),
                               stored(*store_, "3", "process", "new_process")};
  std::vector<std::string> calls;
  Status s =
      store_->Anomalies().Accept(list,
                                 [&](const std::string& collector, const std::string& data,
                                     const std::vector<const Anomaly*>& of) -> Result<std::string> {
                                   // The edit appends the ids it was given to the old data, so
                                   // "P+1+3" proves in one string that it saw the stored baseline,
                                   // both process anomalies and their order.
                                   std::string out = data;
                                   for (const Anomaly* a : of) out += "+" + a->id;
                                   calls.push_back(collector + ":" + out);
                                   return out;
                                 });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(calls, (std::vector<std::string>{"process:P+1+3", "users:U+2"}));
  auto p = store_->Baselines().Get("process");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->data, "P+1+3");
  // Accept updates data_json and last_updated only. The count and first_seen keep their saved
  // values, while last_updated moves to the time of the acceptance, with five seconds allowed for
  // a slow run.
  EXPECT_EQ((*p)->snapshot_count, 7);
  EXPECT_TRUE((*p)->first_seen.Equal(util::InUTC(kInstant, 0)));
  EXPECT_LT(std::abs(util::Sub(util::Now(), (*p)->last_updated)), 5 * util::kSecond);

  auto after = store_->Anomalies().GetAcceptancesAfter(0);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].anomaly_id, "1");
  EXPECT_EQ((*after)[1].anomaly_id, "2");
  EXPECT_EQ((*after)[1].collector, "users");
  EXPECT_EQ((*after)[1].type, "new_user");
  EXPECT_EQ((*after)[1].summary, "summary 2");
  // The last sequence number is the highest id in acceptances, so it equals that of the third
  // record. Reading after the second one's number excludes that record itself and leaves just "3",
  // which lets a reader continue from the last number it has seen.
  EXPECT_EQ(*store_->Anomalies().GetLastAcceptanceSeq(), (*after)[2].seq);
  auto later = store_->Anomalies().GetAcceptancesAfter((*after)[1].seq);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].anomaly_id, "3");

  // Accepted anomalies drop out of an "unaccepted only" read.
  stored(*store_, "4", "process", "new_process");
  EXPECT_EQ(ids({.unaccepted_only = true}), (std::vector<std::string>{"4"}));
}

// The list puts process first on purpose: its baseline has been rewritten by the time cron fails.
// Acceptances are inserted only after all baselines, so it is the data going back to "P" that
// shows the rollback at work.
TEST_F(OperatorOpsTest, AnyFailureRollsBackTheWholeAcceptance) {
  saveBaseline(*store_, "process", "P");
  std::vector<Anomaly> list = {stored(*store_, "1", "process", "new_process"),
                               stored(*store_, "2", "cron", "new_cron_job")};
  auto edit = [](const std::string&, const std::string& data,
                 const std::vector<const Anomaly*>&) -> Result<std::string> { return data + "!"; };
  // The second collector has no baseline: the first one's edit is undone.
  Status s = store_->Anomalies().Accept(list, edit);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "no baseline for collector \"cron\"");
  EXPECT_EQ(s.code(), ErrorCode::kNotFound);
  EXPECT_EQ(RawDb::Query(raw(), "SELECT data_json FROM baseline WHERE collector = 'process'"), "P");
  EXPECT_EQ(RawDb::Query(raw(), "SELECT count(*) FROM acceptances"), "0");

  // An edit error comes back unchanged, nothing written.
  saveBaseline(*store_, "cron", "C");
  // Here both baselines exist and the failure comes from the callback, again after process was
  // written. Its message must reach the caller as it was given.
  s = store_->Anomalies().Accept(list,
                                 [](const std::string& c, const std::string& data,
                                    const std::vector<const Anomaly*>&) -> Result<std::string> {
                                   if (c == "cron") return Status::Error("cannot edit cron");
                                   return data + "!";
                                 });
  EXPECT_EQ(s.message(), "cannot edit cron");
  EXPECT_EQ(RawDb::Query(raw(), "SELECT data_json FROM baseline WHERE collector = 'process'"), "P");
  EXPECT_EQ(RawDb::Query(raw(), "SELECT count(*) FROM acceptances"), "0");
  // The connection is usable again: no transaction was left open.
  EXPECT_TRUE(store_->Anomalies().Accept(list, edit).ok());
  EXPECT_EQ(RawDb::Query(raw(), "SELECT count(*) FROM acceptances"), "2");
}

TEST_F(OperatorOpsTest, GetAnomalyByIdAndNoAcceptancesYet) {
  stored(*store_, "x-1", "process", "new_process");
  auto a = store_->Anomalies().Get("x-1");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->summary, "summary x-1");
  // The quotes belong to the id looked up. As a bound parameter it is compared whole and matches
  // nothing; pasted into the SQL text it would match every row. A missing id is a successful read
  // with an empty optional, not an error.
  auto none = store_->Anomalies().Get("x-1' OR '1'='1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // With no acceptances MAX(id) is NULL, which the query turns into 0, the same value that makes
  // GetAcceptancesAfter start from the beginning.
  EXPECT_EQ(*store_->Anomalies().GetLastAcceptanceSeq(), 0);
  EXPECT_TRUE(store_->Anomalies().GetAcceptancesAfter(0)->empty());
}

}  // namespace
}  // namespace quorvik::storage

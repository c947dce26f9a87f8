/*
 * Runs the snapshot, baseline and anomaly tables against a SQLite database and checks how
 * anomalies render as JSON. Most tests write through the table objects of store_, then use SQL on
 * raw() to look at the stored text or to plant values the table objects would not write
 * themselves. Results are checked in layers: has_value() for the operation first, then the
 * optional or list inside it. Tests that depend on a local zone set ScopedTZ before they build a
 * time, because the zone is taken into the value.
 */
#include <gtest/gtest.h>

#include <map>

#include "storage/sqlite.h"
#include "storage/store_test_support.h"
#include "storage/timetext.h"
#include "testutil/testutil.h"

namespace quorvik::storage {
namespace {

using testing::RawDb;
using testing::ScopedTZ;
using testutil::TempDir;

// 2026-03-01 14:05:09 UTC
constexpr int64_t kInstant = 1772373909;

class RecordsTest : public testing::StoreTest {
 protected:
  // Runs one or more statements separated by semicolons. ASSERT_EQ only returns from this helper,
  // so after a failing statement the test is marked failed but its next lines still run.
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
};

// Collector, type, severity and details are fixed so that tests vary just the id, summary and
// time. The HasRecent cases and the JSON texts rely on these exact values; synced keeps its
// default, which the rendering test expects to be false.
Anomaly anomaly(std::string id, std::string summary, util::Time at) {
  Anomaly a;
  a.id = std::move(id);
  a.collector = "process";
  a.type = "new_process";
  a.severity = "medium";
  a.summary = std::move(summary);
  a.details = "{\"pid\":42}";
  a.detected_at = at;
  return a;
}

TEST_F(RecordsTest, SnapshotsComeBackInInsertionOrderByteForByte) {
  const std::string payloads[] = {"{\"a\": 1,\n  \"b\" : [ ] }", "{\"x\":\"\xC3\xA9\\u003c\"}",
                                  "{}"};
  for (const auto& p : payloads) ASSERT_TRUE(store_->Snapshots().Save("process", p).ok());
  // A row of a second collector, so that the counts and lists below also prove the filter on
  // collector.
  ASSERT_TRUE(store_->Snapshots().Save("network", "{\"n\":1}").ok());

  auto list = store_->Snapshots().GetAll("process");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  util::Time now = util::Now();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*list)[i].collector, "process");
    EXPECT_EQ((*list)[i].data, payloads[i]);
    if (i > 0) {
      EXPECT_GT((*list)[i].id, (*list)[i - 1].id);
    }
    // Column-default time text reads back as a UTC instant of the insert.
    EXPECT_TRUE((*list)[i].collected_at.utc);
    // The column holds whole seconds and now is read after the inserts, so the two may differ a
    // little; five seconds is the slack allowed.
    EXPECT_LE(std::abs(now.unix_sec - (*list)[i].collected_at.unix_sec), 5);
  }
  EXPECT_EQ(*store_->Snapshots().Count("process"), 3);
  EXPECT_EQ(*store_->Snapshots().Count("users"), 0);
  // A collector without rows gives an empty list, not an error.
  auto none = store_->Snapshots().GetAll("users");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The column holds CURRENT_TIMESTAMP's own form: UTC, whole seconds, no zone.
  std::string text = RawDb::Query(raw(), "SELECT collected_at FROM snapshots LIMIT 1");
  // Date, space and time make 10 + 1 + 8 = 19 characters, so a fraction or a zone would show up as
  // a longer text.
  ASSERT_EQ(text.size(), 19u) << text;
  // FormatStoredTime also writes an offset and a zone name after the time, hence the cut to the
  // first 19 characters.
  EXPECT_EQ(text, FormatStoredTime((*list)[0].collected_at).substr(0, 19));

  std::vector<int64_t> walked;
  ASSERT_TRUE(store_->Snapshots()
                  .ForEach("process",
                           [&](const Snapshot& s) {
                             // The id is pushed before the payload check, so size() - 1 is the
                             // index of the row being visited.
                             walked.push_back(s.id);
                             EXPECT_EQ(s.data, payloads[walked.size() - 1]);
                             return Status::Ok();
                           })
                  .ok());
  EXPECT_EQ(walked, (std::vector<int64_t>{(*list)[0].id, (*list)[1].id, (*list)[2].id}));

  auto latest = store_->Snapshots().GetLatest("process");
  ASSERT_TRUE(latest.has_value());
  // The outer value says the read worked, the inner one that a row was there. For "users" below
  // the first holds and the second does not.
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->id, (*list)[2].id);
  EXPECT_EQ((*latest)->data, "{}");
  auto no_latest = store_->Snapshots().GetLatest("users");
  ASSERT_TRUE(no_latest.has_value());
  EXPECT_FALSE(no_latest->has_value());
}

// Same-second rows keep their insertion order even when collected_at says
// otherwise: the newest row is the last one inserted.
TEST_F(RecordsTest, OrderIsByIdNotByTimeText) {
  // The second row is inserted later but carries a time one second earlier, so sorting by
  // collected_at would swap the two.
  exec(
      "INSERT INTO snapshots (collector, data_json, collected_at) "
      "VALUES ('process', '1', '2026-03-01 14:05:09'), ('process', '2', '2026-03-01 14:05:08')");
  auto list = store_->Snapshots().GetAll("process");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].data, "1");
  EXPECT_EQ((*(*store_->Snapshots().GetLatest("process"))).data, "2");
  // These texts repeat the statements of GetAll and GetLatest with a literal in place of the
  // parameter. Change them together, or the plans checked here are no longer the ones in use.
  for (const char* sql : {
           "EXPLAIN QUERY PLAN SELECT id, collector, data_json, collected_at FROM snapshots "
           "WHERE collector = 'p' ORDER BY id",
           "EXPLAIN QUERY PLAN SELECT id, collector, data_json, collected_at FROM snapshots "
           "WHERE collector = 'p' ORDER BY id DESC LIMIT 1",
       }) {
    std::string plan = RawDb::Rows(raw(), sql);
    // SQLite reports a temporary B-tree when it has to sort. Its absence, together with the index
    // name, shows that the index already delivers the rows in id order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_NE(plan.find("idx_snapshots_collector"), std::string::npos) << plan;
  }
}

TEST_F(RecordsTest, ForEachSnapshotStopsOnCallbackErrorAndRefusesReentry) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->Snapshots().Save("process", "{}").ok());
  int calls = 0;
  // Three rows match, yet the callback must run once: its first error ends the walk and comes back
  // with its message unchanged.
  Status s = store_->Snapshots().ForEach("process", [&](const Snapshot&) {
    ++calls;
    return Status::Error("fold failed");
  });
  EXPECT_EQ(s.message(), "fold failed");
  EXPECT_EQ(calls, 1);

  // Calling back into the store from the walk fails instead of hanging.
  Status inner;
  // The inner status is kept aside while the callback returns Ok, so the refused Save does not end
  // the walk. The count of 3 afterwards shows that none of the attempts stored a row.
  s = store_->Snapshots().ForEach("process", [&](const Snapshot&) {
    inner = store_->Snapshots().Save("process", "{}");
    return Status::Ok();
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(inner.message(), "store used from inside its own snapshot walk");
  EXPECT_EQ(*store_->Snapshots().Count("process"), 3);
}

TEST_F(RecordsTest, TimeTextsInColumnsAreReadByTheRules) {
  // The expected seconds all derive from kInstant. A bare date means midnight UTC, so 14:05:09, or
  // 50709 seconds, is taken off; 15:05:09 at +01:00 is 14:05:09 UTC again. In the first text ".5"
  // becomes 500000000 ns and the "m=" tail has no effect.
  struct {
    const char* text;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"2026-03-01 14:05:09.5 +0000 UTC m=+0.001", kInstant, 500000000},
      {"2026-03-01T14:05:09Z", kInstant, 0},
      {"2026-03-01", kInstant - (14 * 3600 + 5 * 60 + 9), 0},
      {"2026-03-01 15:05:09+01:00", kInstant, 0},
  };
  for (const auto& c : cases) {
    // The delete in the same call leaves a single row per case, which the size check and index 0
    // below depend on.
    exec(std::string("DELETE FROM snapshots; INSERT INTO snapshots (collector, data_json, "
                     "collected_at) VALUES ('process', '{}', '") +
         c.text + "')");
    auto list = store_->Snapshots().GetAll("process");
    ASSERT_TRUE(list.has_value()) << c.text << ": " << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].collected_at.unix_sec, c.sec) << c.text;
    EXPECT_EQ((*list)[0].collected_at.nsec, c.nsec) << c.text;
  }

  // A row whose time is no time value fails every read of it.
  exec("UPDATE snapshots SET collected_at = 'yesterday'");
  const std::string want = "column collected_at: parsing time \"yesterday\": not a known time form";
  EXPECT_EQ(store_->Snapshots().GetAll("process").error().message(), want);
  EXPECT_EQ(store_->Snapshots().GetLatest("process").error().message(), want);
  EXPECT_EQ(store_->Snapshots()
                .ForEach("process", [](const Snapshot&) { return Status::Ok(); })
                .message(),
            want);
  // NULL is not text at all, so it is reported differently from a text that does not parse.
  exec("UPDATE snapshots SET collected_at = NULL");
  EXPECT_EQ(store_->Snapshots().GetAll("process").error().message(),
            "column collected_at: value is not a time text");
}

TEST_F(RecordsTest, BaselineUpsertKeepsFirstSeenAndCETRoundTrips) {
  // Has to come before InLocal below, which takes its zone from the environment. On 1 March Berlin
  // is still on winter time, so the name is CET and the offset 3600.
  ScopedTZ tz("Europe/Berlin");
  Baseline b{"process", "{\"v\":1}", 10, util::InUTC(kInstant, 0),
             util::InLocal(kInstant, 250000000)};
  ASSERT_TRUE(store_->Baselines().Save(b).ok());
  // Each time is stored in the zone it was given in: 14:05:09 stays UTC, while the local one is
  // written an hour later on the clock as 15:05:09. The 250000000 ns appear as .25, without
  // trailing zeros.
  EXPECT_EQ(RawDb::Rows(raw(), "SELECT first_seen, last_updated FROM baseline"),
            "2026-03-01 14:05:09 +0000 UTC|2026-03-01 15:05:09.25 +0100 CET\n");

  auto got = store_->Baselines().Get("process");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->data, "{\"v\":1}");
  EXPECT_EQ((*got)->snapshot_count, 10);
  EXPECT_TRUE((*got)->first_seen.Equal(b.first_seen));
  EXPECT_TRUE((*got)->first_seen.utc);
  EXPECT_TRUE((*got)->last_updated.Equal(b.last_updated));
  // Zone name and offset are checked apart from the instant, because the same instant could come
  // back in UTC.
  EXPECT_EQ((*got)->last_updated.zone, "CET");
  EXPECT_EQ((*got)->last_updated.offset, 3600);

  // This first_seen is an hour later than the stored one and has to be dropped. Data, count and
  // last_updated must come from this second save.
  Baseline second{"process", "{\"v\":2}", 20, util::InUTC(kInstant + 3600, 0),
                  util::InLocal(kInstant + 7200, 0)};
  ASSERT_TRUE(store_->Baselines().Save(second).ok());
  auto all = store_->Baselines().GetAll();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  const Baseline& row = (*all)[0];
  EXPECT_EQ(row.data, "{\"v\":2}");
  EXPECT_EQ(row.snapshot_count, 20);
  EXPECT_TRUE(row.first_seen.Equal(b.first_seen));
  EXPECT_TRUE(row.last_updated.Equal(second.last_updated));

  auto missing = store_->Baselines().Get("network");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(RecordsTest, AnomalyInsertOrIgnoreAndSynced) {
  util::Time at = util::Now();
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("a1", "first", at)).ok());
  // A repeated id is not an error: Save reports success and the first row stays, as the summary
  // "first" shows below.
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("a1", "second", at)).ok());
  Anomaly empty_details = anomaly("a2", "no details", at);
  empty_details.details = "";
  empty_details.synced = true;  // not written
  ASSERT_TRUE(store_->Anomalies().Save(empty_details).ok());
  EXPECT_EQ(*store_->Anomalies().Count(), 2);

  // A limit of -1 means no limit.
  auto list = store_->Anomalies().GetRecent(-1);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  for (const Anomaly& a : list.value()) {
    EXPECT_FALSE(a.synced);
    if (a.id == "a1") {
      EXPECT_EQ(a.summary, "first");
      EXPECT_EQ(a.details, "{\"pid\":42}");
      EXPECT_TRUE(a.detected_at.Equal(at));
      EXPECT_EQ(a.detected_at.zone, at.zone);
    } else {
      // Empty details must come back as an empty string, not as some JSON placeholder.
      EXPECT_EQ(a.details, "");
    }
  }
  // Just the value 1 reads back as synced; 2 on a2 shows that not every non-zero number counts.
  exec(
      "UPDATE anomalies SET synced = 1 WHERE id = 'a1'; UPDATE anomalies SET synced = 2 "
      "WHERE id = 'a2'");
  auto after = store_->Anomalies().GetRecent(-1);
  ASSERT_TRUE(after.has_value());
  for (const Anomaly& a : after.value()) EXPECT_EQ(a.synced, a.id == "a1");
}

TEST_F(RecordsTest, UnsyncedComeOldestStoredFirstAndMarksAreExact) {
  util::Time now = util::Now();
  // Stored in this order; the detection times say otherwise on purpose: the
  // outbox goes by the order of storing.
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("u1", "one", util::Add(now, -util::kHour))).ok());
  ASSERT_TRUE(
      store_->Anomalies().Save(anomaly("u2", "two", util::Add(now, -3 * util::kHour))).ok());
  ASSERT_TRUE(
      store_->Anomalies().Save(anomaly("u3", "three", util::Add(now, -2 * util::kHour))).ok());
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("u4", "four", now)).ok());
  // The connection is back to its own setting after each durable insert.
  EXPECT_EQ(RawDb::Query(raw(), "PRAGMA synchronous"), "1");

  // By detection time u2 and u3 would be the two oldest. Getting u1 and u2 shows that the order of
  // storing decides.
  auto first = store_->Anomalies().GetUnsynced(2);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].id, "u1");
  EXPECT_EQ((*first)[1].id, "u2");
  EXPECT_EQ((*first)[1].summary, "two");
  EXPECT_EQ(*store_->Anomalies().UnsyncedCount(), 4);

  // An id twice, one unknown: exactly the stored one changes.
  auto changed = store_->Anomalies().MarkSynced({"u2", "gone", "u2"});
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  // Counts rows changed, not ids passed: of three entries only u2 names an unsynced row, and its
  // repeat adds nothing. That takes the unsynced count from 4 to 3.
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(*store_->Anomalies().UnsyncedCount(), 3);
  auto next = store_->Anomalies().GetUnsynced(10);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 3u);
  EXPECT_EQ((*next)[0].id, "u1");
  EXPECT_EQ((*next)[1].id, "u3");
  EXPECT_EQ((*next)[2].id, "u4");

  // All or none: a failure inside the batch leaves every row as it was.
  exec(
      "CREATE TRIGGER refuse_u4 BEFORE UPDATE ON anomalies WHEN old.id = 'u4' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger refuses only u4, so u1 could be marked on its own. The count staying at 3 shows
  // that its mark does not survive the failure of the batch.
  auto refused = store_->Anomalies().MarkSynced({"u1", "u4"});
  ASSERT_FALSE(refused.has_value());
  // Root() gives the innermost error beneath any wrapping. The trigger's RAISE(ABORT) surfaces as
  // SQLite's constraint error, code 19.
  EXPECT_EQ(refused.error().Root().message(), "constraint failed: refused (19)");
  EXPECT_EQ(*store_->Anomalies().UnsyncedCount(), 3);
  exec("DROP TRIGGER refuse_u4");

  // Cleanup prunes what is marked and old enough, never what is unsent.
  ASSERT_TRUE(store_->Anomalies().MarkSynced({"u1", "u3"}).has_value());
  // With a limit of 90 minutes, u2 (three hours) and u3 (two hours) are marked and old enough to
  // go. u1 is marked but only an hour old, and u4 is not marked, so these two stay.
  ASSERT_TRUE(store_->Maintenance().Cleanup(util::kHour, 90 * util::kMinute).ok());
  EXPECT_EQ(RawDb::Rows(raw(), "SELECT id, synced FROM anomalies ORDER BY rowid"), "u1|1\nu4|0\n");
}

// The count kept between calls follows this store's own inserts and
// clean-ups, and is walked again once another connection has committed.
TEST_F(RecordsTest, AnomalyCountFollowsEveryWriter) {
  util::Time now = util::Now();
  // Two hours back, beyond the one hour given to Cleanup below.
  util::Time old = util::Add(now, -2 * util::kHour);
  EXPECT_EQ(*store_->Anomalies().Count(), 0);
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("a", "s", old)).ok());
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("a", "again", old)).ok());  // ignored
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("b", "s", now)).ok());
  EXPECT_EQ(*store_->Anomalies().Count(), 2);
  // Without this mark the clean-up would keep "a" as unsent, and the count would stay at 2.
  ASSERT_TRUE(store_->Anomalies().MarkSynced({"a"}).has_value());
  ASSERT_TRUE(store_->Maintenance().Cleanup(util::kHour, util::kHour).ok());
  EXPECT_EQ(*store_->Anomalies().Count(), 1);

  // A second connection to the same file. Its writes do not pass through the store's Save, so a
  // count that is merely kept would miss them: 1 + 2 inserted makes 3, and the later delete leaves
  // 2.
  RawDb other(dir_.Join("quorvik.db"));
  ASSERT_EQ(other.Exec("INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, "
                       "details_json) VALUES ('c', 'cron', 'new_cron_job', 'high', 's', '{}'), "
                       "('d', 'cron', 'new_cron_job', 'high', 's', '{}')"),
            SQLITE_OK);
  EXPECT_EQ(*store_->Anomalies().Count(), 3);
  ASSERT_EQ(other.Exec("DELETE FROM anomalies WHERE id = 'b'"), SQLITE_OK);
  EXPECT_EQ(*store_->Anomalies().Count(), 2);
}

TEST_F(RecordsTest, RecentAnomaliesLimit) {
  util::Time now = util::Now();
  // Stored as old, new, mid, so that neither the order of storing nor its reverse equals the
  // expected order, newest detection first.
  ASSERT_TRUE(
      store_->Anomalies().Save(anomaly("old", "s", util::Add(now, -3 * util::kMinute))).ok());
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("new", "s", now)).ok());
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("mid", "s", util::Add(now, -util::kMinute))).ok());
  // Covers a limit below the number of rows, no limit (-1), no rows at all (0) and a limit above
  // the number of rows.
  struct {
    int64_t limit;
    const char* want;
  } cases[] = {{2, "new,mid,"}, {-1, "new,mid,old,"}, {0, ""}, {10, "new,mid,old,"}};
  for (const auto& c : cases) {
    auto list = store_->Anomalies().GetRecent(c.limit);
    ASSERT_TRUE(list.has_value());
    std::string ids;
    for (const Anomaly& a : list.value()) ids += a.id + ",";
    EXPECT_EQ(ids, c.want) << c.limit;
  }
}

TEST_F(RecordsTest, HasRecentAnomalyWindowInALocalZone) {
  ScopedTZ tz("Europe/Berlin");
  util::Time now = util::Now();
  ASSERT_TRUE(store_->Anomalies()
                  .Save(anomaly("ten-min", "New process: /x", util::Add(now, -10 * util::kMinute)))
                  .ok());
  // Times are stored as local text. If it is 14:05 UTC, or 15:05 CET, this row reads 13:35. A
  // cutoff written in UTC would be 13:05 and let it into the one-hour window; the local cutoff of
  // 14:05 keeps it out.
  ASSERT_TRUE(store_->Anomalies()
                  .Save(anomaly("90-min", "New process: /y", util::Add(now, -90 * util::kMinute)))
                  .ok());
  ASSERT_TRUE(store_->Anomalies()
                  .Save(anomaly("two-h", "New process: /z", util::Add(now, -2 * util::kHour)))
                  .ok());
  // The first case matches a stored row within the hour. The next three change one part of that
  // key at a time, and the last two keep a full match but lie outside the window.
  struct {
    const char* collector;
    const char* type;
    const char* summary;
    bool want;
  } cases[] = {
      {"process", "new_process", "New process: /x", true},
      {"process", "new_process", "New process: /X", false},  // one character differs
      {"network", "new_process", "New process: /x", false},
      {"process", "other", "New process: /x", false},
      {"process", "new_process", "New process: /y", false},  // a UTC cutoff would say true
      {"process", "new_process", "New process: /z", false},
  };
  for (const auto& c : cases) {
    auto got = store_->Anomalies().HasRecent(c.collector, c.type, c.summary, util::kHour);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.collector << " " << c.type << " " << c.summary;
  }
}

// One anomaly row with a damaged time must not hide the others: it comes
// back with its stored text and a zero time.
TEST_F(RecordsTest, AnomalyWithUnreadableTimeIsStillListed) {
  ASSERT_TRUE(store_->Anomalies().Save(anomaly("good", "New process: /a", util::Now())).ok());
  // Planted with SQL, because Save takes a util::Time and so cannot be handed a text like this.
  exec(
      "INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json, "
      "detected_at) VALUES ('bad', 'process', 'new_process', 'medium', 'New process: /b', '{}', "
      "'yesterday'), ('null', 'process', 'new_process', 'medium', 'New process: /c', '{}', NULL)");
  auto list = store_->Anomalies().GetRecent(-1);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  // Looked up by id, since the place of rows without a readable time is not what is tested here.
  std::map<std::string, Anomaly> by_id;
  for (const Anomaly& a : *list) by_id[a.id] = a;
  EXPECT_EQ(by_id["good"].detected_at_unreadable, "");
  EXPECT_EQ(by_id["bad"].detected_at_unreadable, "yesterday");
  EXPECT_EQ(by_id["bad"].detected_at.unix_sec, 0);
  EXPECT_EQ(by_id["bad"].summary, "New process: /b");
  // A NULL column has no text to give back, so the word NULL stands in and the row is still told
  // apart from a readable one, whose field is empty.
  EXPECT_EQ(by_id["null"].detected_at_unreadable, "NULL");
}

// The repeat check seeks on collector, type and summary: it must not walk
// every anomaly of the last hour for each candidate.
TEST_F(RecordsTest, HasRecentAnomalySeeksByKeyNotByTime) {
  std::string plan = RawDb::Rows(raw(),
                                 "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM anomalies WHERE "
                                 "collector = 'p' AND anomaly_type = 't' AND summary = 's' AND "
                                 "detected_at > '2026-03-01 14:05:09 +0000 UTC'");
  // All four columns appear in the seek: three equalities first, then the range on detected_at.
  // With the time column last in the index, the range narrows the rows of one key instead of
  // covering all keys.
  EXPECT_NE(plan.find("idx_anomalies_repeat (collector=? AND anomaly_type=? AND summary=? AND "
                      "detected_at>?)"),
            std::string::npos)
      << plan;
}

// A file written before the index existed gets it when opened.
TEST(StoreMigrateTest, OlderFileGainsTheRepeatIndexAndKeepsItsRows) {
  // Declared before the stores, so it is destroyed after them and the directory outlives the open
  // files.
  TempDir dir;
  const std::string path = dir.Join("quorvik.db");
  {
    // The scope ends the store, and with it the connection, before the raw connection below
    // changes the schema.
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->Anomalies().Save(anomaly("old", "New process: /x", util::Now())).ok());
  }
  {
    // Dropping the index puts the file into the state of one written before the index existed. The
    // row saved above stays in place.
    RawDb db(path);
    ASSERT_EQ(db.Exec("DROP INDEX idx_anomalies_repeat"), SQLITE_OK);
  }
  // Opening has to add the missing index to a file whose tables already exist.
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(RawDb::Query(StoreTestAccess::Handle(**store),
                         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_anomalies_repeat'"),
            "1");
  // Finding the row saved before the index was dropped shows that the rows were kept and that the
  // new index covers them.
  auto recent =
      (*store)->Anomalies().HasRecent("process", "new_process", "New process: /x", util::kHour);
  ASSERT_TRUE(recent.has_value());
  EXPECT_TRUE(*recent);
}

TEST(AnomalyJsonTest, Rendering) {
  Anomaly a = anomaly("a1", "New process: <x> & y", util::InUTC(kInstant, 500000000));
  EXPECT_EQ(ToJson(a),
            "{\"id\":\"a1\",\"collector\":\"process\",\"anomaly_type\":\"new_process\","
            "\"severity\":\"medium\",\"summary\":\"New process: \\u003cx\\u003e \\u0026 y\","
            "\"details\":{\"pid\":42},\"detected_at\":\"2026-03-01T14:05:09.5Z\","
            "\"synced\":false}");
  // Only the zone fields and the fraction of the time change here, not unix_sec. The same instant
  // is therefore written as 15:05:09+01:00 instead of 14:05:09Z, and empty details become null.
  Anomaly b = a;
  b.details = "";
  b.synced = true;
  b.detected_at.offset = 3600;
  b.detected_at.zone = "CET";
  b.detected_at.utc = false;
  b.detected_at.nsec = 0;
  EXPECT_EQ(ToJson(b),
            "{\"id\":\"a1\",\"collector\":\"process\",\"anomaly_type\":\"new_process\","
            "\"severity\":\"medium\",\"summary\":\"New process: \\u003cx\\u003e \\u0026 y\","
            "\"details\":null,\"detected_at\":\"2026-03-01T15:05:09+01:00\",\"synced\":true}");
  EXPECT_EQ(ToJson(std::vector<Anomaly>{}), "[]");
  // An array is the single renderings joined by bare commas, with no spaces or line breaks.
  EXPECT_EQ(ToJson(std::vector<Anomaly>{a, b}), "[" + ToJson(a) + "," + ToJson(b) + "]");
}

// A local zone whose offset is zero but whose name is not UTC still writes Z.
TEST(AnomalyJsonTest, ZeroOffsetLocalZoneWritesZ) {
  ScopedTZ tz("Europe/London");
  Anomaly a = anomaly("a1", "s", util::InLocal(kInstant, 0));
  // Checks the precondition: London is on GMT on 1 March. With another zone name the test would
  // not exercise the case it is meant for.
  ASSERT_EQ(a.detected_at.zone, "GMT");
  EXPECT_NE(ToJson(a).find("\"detected_at\":\"2026-03-01T14:05:09Z\""), std::string::npos)
      << ToJson(a);
}

}  // namespace
}  // namespace quorvik::storage

/*
 * Drives Detect and Check against a real store and compares what they return with what the store
 * then holds. A test saves a baseline, saves or passes in a snapshot, runs the detector, then
 * checks the summaries and the number of anomaly rows. The detector keeps no state, so whatever
 * one call remembers of an earlier one comes from the rows, which tests change through plain SQL.
 * Failures are injected from outside the detector: a trigger makes inserts fail, and a replaced
 * random source makes ids impossible.
 */
#include "detector/detector.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "registry/registry.h"
#include "storage/store_test_support.h"
#include "testutil/testutil.h"
#include "util/uuid.h"

namespace quorvik::detector {
namespace {

// The one learned path is sshd's, so a snapshot built from it alone has no departure, and any
// other path in these tests is a new process.
constexpr const char* kProcBaseline = R"({"binary_paths":{"/usr/sbin/sshd":true}})";

// Builds process snapshot text with pids counted from 100 in list order, so a pid in an expected
// details text tells the position: in {"/usr/sbin/sshd", "/tmp/b"} the second gets 101. Paths go
// in without JSON escaping and must hold no quotes or backslashes.
std::string procSnapshot(std::initializer_list<const char*> paths) {
  std::string s = R"({"processes":[)";
  int pid = 100;
  for (const char* p : paths) {
    // Only the first entry sees pid at 100, because the append below increments it; the counter
    // thus doubles as the test for a leading comma.
    if (pid != 100) s += ",";
    s += R"({"pid":)" + std::to_string(pid++) + R"(,"binary_path":")" + p +
         R"(","name":"x","cmdline":"x","ppid":1,"rss_bytes":1})";
  }
  return s + "]}";
}

class DetectorTest : public storage::testing::StoreTest {
 protected:
  // The ASSERT leaves only this helper, not the calling test: after a failed save the test is
  // marked failed but runs on.
  void saveBaseline(const std::string& collector, const std::string& data) {
    storage::Baseline b;
    b.collector = collector;
    b.data = data;
    b.snapshot_count = 1;
    b.first_seen = util::Now();
    b.last_updated = util::Now();
    ASSERT_TRUE(store_->Baselines().Save(b).ok());
  }

  // Runs SQL on the database file through a connection of its own.
  void exec(const std::string& sql) { rawExec(sql); }

  // A failed count gives -1, which no expected row count can equal, so the caller's comparison
  // fails as well.
  int64_t anomalyCount() {
    auto n = store_->Anomalies().Count();
    EXPECT_TRUE(n.has_value());
    return n.has_value() ? *n : -1;
  }

  // Keeps the list's order, so comparing the result also checks the order in which the rule found
  // things.
  static std::vector<std::string> summaries(const std::vector<storage::Anomaly>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.summary);
    return out;
  }
};

// The order of the steps matters: the store gains a baseline only after the first call, so each
// empty result has a different cause.
TEST_F(DetectorTest, NothingToCompareGivesEmptyList) {
  Detector d = New(*store_, registry::Rules());
  auto none = d.Detect("process");  // no baseline
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  saveBaseline("process", kProcBaseline);
  auto no_snapshot = d.Detect("process");
  ASSERT_TRUE(no_snapshot.has_value());
  EXPECT_TRUE(no_snapshot->empty());

  // Baseline and snapshot are both present here, which leaves the unknown collector name as the
  // only reason for an empty result.
  saveBaseline("printers", "{}");
  ASSERT_TRUE(store_->Snapshots().Save("printers", "{}").ok());
  auto unknown = d.Detect("printers");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
  EXPECT_EQ(anomalyCount(), 0);
}

TEST_F(DetectorTest, StoresWhatItReturnsAndOnlyLooksAtTheNewestSnapshot) {
  saveBaseline("process", kProcBaseline);
  // /tmp/old appears in the older snapshot alone; reading that one too would add a third summary
  // below.
  ASSERT_TRUE(store_->Snapshots().Save("process", procSnapshot({"/tmp/old"})).ok());
  ASSERT_TRUE(store_->Snapshots()
                  .Save("process", procSnapshot({"/usr/sbin/sshd", "/tmp/b", "/tmp/a"}))
                  .ok());
  Detector d(*store_, registry::Rules());
  auto got = d.Detect("process");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(summaries(*got),
            (std::vector<std::string>{"New process: /tmp/b", "New process: /tmp/a"}));

  auto stored = store_->Anomalies().GetRecent(-1);
  ASSERT_TRUE(stored.has_value());
  // Ids are compared as a set, since this check is about which anomalies were stored and not about
  // the order the store lists them in.
  std::set<std::string> ids;
  for (const auto& a : *stored) ids.insert(a.id);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& a : *got) EXPECT_TRUE(ids.count(a.id)) << a.id;
  // sshd took pid 100, so /tmp/b, second in the snapshot, is expected with 101.
  EXPECT_EQ((*got)[0].details,
            R"({"binary_path":"/tmp/b","cmdline":"x","parent_path":"","pid":101})");
}

TEST_F(DetectorTest, RepeatsWithinTheHourAreNotStoredAgain) {
  saveBaseline("process", kProcBaseline);
  ASSERT_TRUE(store_->Snapshots().Save("process", procSnapshot({"/tmp/x"})).ok());
  Detector d(*store_, registry::Rules());
  auto first = d.Detect("process");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);

  auto again = d.Detect("process");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(anomalyCount(), 1);

  // Back-date the stored report: 59 minutes still suppresses, 61 does not.
  auto backdate = [&](util::Duration age) {
    // The copy keeps the first report's id, so the id comparison at the end shows that the later
    // report is a new anomaly. Deleting the rows first leaves the back-dated one as the only row
    // that can suppress a repeat.
    storage::Anomaly old = (*first)[0];
    exec("DELETE FROM anomalies");
    old.detected_at = util::Add(util::Now(), -age);
    ASSERT_TRUE(store_->Anomalies().Save(old).ok());
  };
  backdate(59 * util::kMinute);
  auto within = d.Detect("process");
  ASSERT_TRUE(within.has_value());
  EXPECT_TRUE(within->empty());

  // Beyond the hour the old row no longer counts as a repeat but is still in the table: one
  // back-dated plus one new row makes the final count of 2.
  backdate(61 * util::kMinute);
  auto later = d.Detect("process");
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].summary, "New process: /tmp/x");
  EXPECT_NE((*later)[0].id, (*first)[0].id);
  EXPECT_EQ(anomalyCount(), 2);
}

// The two entries differ in schedule, but the summary names only the command, so they count as the
// same departure. The details show that the first one, with "0 1 * * *", is kept.
TEST_F(DetectorTest, SameSummaryTwiceInOneCallStoredOnce) {
  saveBaseline("cron", R"({"entries":{}})");
  ASSERT_TRUE(
      store_->Snapshots()
          .Save(
              "cron",
              R"({"entries":[{"type":"cron","schedule":"0 1 * * *","command":"/bin/job","source":"/etc/crontab"},)"
              R"({"type":"cron","schedule":"0 2 * * *","command":"/bin/job","source":"/etc/crontab"}]})")
          .ok());
  auto got = Detector(*store_, registry::Rules()).Detect("cron");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(
      (*got)[0].details,
      R"({"command":"/bin/job","schedule":"0 1 * * *","source":"/etc/crontab","type":"cron","user":""})");
  EXPECT_EQ(anomalyCount(), 1);
}

TEST_F(DetectorTest, OneFailedSaveDoesNotStopTheOthers) {
  saveBaseline("process", kProcBaseline);
  ASSERT_TRUE(
      store_->Snapshots().Save("process", procSnapshot({"/tmp/a", "/tmp/b", "/tmp/c"})).ok());
  // ABORT undoes just the failing insert. The path that fails is the middle one of three, so
  // finding /tmp/c stored shows that the work went on after the error.
  exec(
      "CREATE TRIGGER fail_b BEFORE INSERT ON anomalies WHEN NEW.summary = 'New process: /tmp/b' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto got = Detector(*store_, registry::Rules()).Detect("process");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(summaries(*got),
            (std::vector<std::string>{"New process: /tmp/a", "New process: /tmp/c"}));
  EXPECT_EQ(anomalyCount(), 2);
}

// A failed save loses nothing: the finding comes back with the save error,
// and a second candidate with the same summary is still a repeat.
TEST_F(DetectorTest, CheckReturnsFindingsWhoseSaveFailed) {
  saveBaseline("cron", R"({"entries":{}})");
  // With every insert refused, the table stays empty and cannot reveal the second /bin/job as a
  // repeat; the call has to recognise it by itself. Three candidates therefore give two findings.
  exec(
      "CREATE TRIGGER full BEFORE INSERT ON anomalies "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const std::string snapshot =
      R"({"entries":[{"type":"cron","schedule":"0 1 * * *","command":"/bin/job","source":"a"},)"
      R"({"type":"cron","schedule":"0 2 * * *","command":"/bin/job","source":"a"},)"
      R"({"type":"cron","schedule":"* * * * *","command":"/bin/other","source":"a"}]})";
  auto got = Detector(*store_, registry::Rules()).Check("cron", snapshot);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->findings.size(), 2u);
  EXPECT_EQ(got->findings[0].anomaly.summary, "New cron job: /bin/job");
  EXPECT_EQ(got->findings[1].anomaly.summary, "New cron job: /bin/other");
  for (const auto& f : got->findings) {
    EXPECT_FALSE(f.saved.ok());
    // Root() gives the innermost message, whatever context was wrapped around it. 19 is SQLite's
    // constraint error, the code a trigger's RAISE(ABORT) produces.
    EXPECT_EQ(f.saved.Root().message(), "constraint failed: database or disk is full (19)");
  }
  EXPECT_EQ(got->held_back, 0);
  EXPECT_EQ(anomalyCount(), 0);
  // Detect keeps its contract: only what was stored.
  ASSERT_TRUE(store_->Snapshots().Save("cron", snapshot).ok());
  // The trigger is still in place, so both saves fail again and Detect leaves both out without
  // returning an error.
  auto stored = Detector(*store_, registry::Rules()).Detect("cron");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
}

// Check looks at the snapshot it is given, not at the stored one.
TEST_F(DetectorTest, CheckUsesTheGivenSnapshotOverTheStoredOne) {
  saveBaseline("process", kProcBaseline);
  // The stored snapshot holds nothing new; had Check read it, there would be no finding at all.
  ASSERT_TRUE(store_->Snapshots().Save("process", procSnapshot({"/usr/sbin/sshd"})).ok());
  auto got = Detector(*store_, registry::Rules()).Check("process", procSnapshot({"/tmp/fresh"}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->findings.size(), 1u);
  EXPECT_EQ(got->findings[0].anomaly.summary, "New process: /tmp/fresh");
  EXPECT_TRUE(got->findings[0].saved.ok());
  EXPECT_EQ(anomalyCount(), 1);
}

// Tens of thousands of new items: one call reports kMaxFindingsPerCall,
// counts the rest, and the next calls go on with the ones not yet stored.
TEST_F(DetectorTest, FindingsPerCallAreBoundedAndTheRestComeLater) {
  saveBaseline("process", kProcBaseline);
  std::string snapshot = R"({"processes":[)";
  // 1000 + 250 = 1250 processes, so the first call fills its limit and holds back 250.
  const int n = static_cast<int>(kMaxFindingsPerCall) + 250;
  for (int i = 0; i < n; ++i) {
    if (i > 0) snapshot += ",";
    // Paths count from 0 while pids count from 1, so the first thousand candidates end at
    // /tmp/p999.
    snapshot += R"({"pid":)" + std::to_string(i + 1) + R"(,"binary_path":"/tmp/p)" +
                std::to_string(i) + R"("})";
  }
  snapshot += "]}";
  Detector d(*store_, registry::Rules());
  auto first = d.Check("process", snapshot);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->findings.size(), static_cast<size_t>(kMaxFindingsPerCall));
  EXPECT_EQ(first->findings.front().anomaly.summary, "New process: /tmp/p0");
  EXPECT_EQ(first->findings.back().anomaly.summary, "New process: /tmp/p999");
  EXPECT_EQ(first->held_back, 250);
  EXPECT_EQ(anomalyCount(), kMaxFindingsPerCall);

  // The 1000 stored candidates are now repeats and do not use up the limit again, so the same
  // snapshot continues at /tmp/p1000.
  auto second = d.Check("process", snapshot);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->findings.size(), 250u);
  EXPECT_EQ(second->findings.front().anomaly.summary, "New process: /tmp/p1000");
  EXPECT_EQ(second->held_back, 0);

  auto third = d.Check("process", snapshot);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->findings.empty());
  EXPECT_EQ(third->held_back, 0);
  EXPECT_EQ(anomalyCount(), n);
}

TEST_F(DetectorTest, UndecodableTextStoresNothing) {
  struct Case {
    const char* name;
    const char* baseline;
    const char* snapshot;
  };
  // The first baseline has an array where an object of paths belongs. The second snapshot starts
  // with a valid new process and fails at the next entry, whose pid is text: keeping what was
  // decoded up to there would have stored /tmp/a.
  const Case cases[] = {
      {"baseline", R"({"binary_paths":["/tmp/a"]})", R"({"processes":[{"binary_path":"/tmp/a"}]})"},
      {"snapshot", kProcBaseline, R"({"processes":[{"binary_path":"/tmp/a"},{"pid":"1"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saveBaseline("process", c.baseline);
    ASSERT_TRUE(store_->Snapshots().Save("process", c.snapshot).ok());
    auto got = Detector(*store_, registry::Rules()).Detect("process");
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), ErrorCode::kParse);
    EXPECT_EQ(anomalyCount(), 0);
  }
}

// Fails every request for random bytes, so that no anomaly id can be made.
Status noRandomness(void*, size_t) { return Status::Error("getrandom: no entropy"); }

TEST_F(DetectorTest, NoIdNoAnomalyAndTheFailureIsLogged) {
  saveBaseline("process", kProcBaseline);
  ASSERT_TRUE(store_->Snapshots().Save("process", procSnapshot({"/tmp/a"})).ok());
  util::RandomSource prev = util::SetRandomSourceForTest(&noRandomness);
  testing::internal::CaptureStderr();
  auto got = Detector(*store_, registry::Rules()).Detect("process");
  std::string log = testing::internal::GetCapturedStderr();
  // The source is restored and the capture ended before the first ASSERT, which would leave the
  // test at once and let the failing source reach later tests.
  util::SetRandomSourceForTest(prev);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(anomalyCount(), 0);
  EXPECT_NE(log.find("[process] new_process anomaly not recorded: no id: getrandom: no entropy"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quorvik::detector

// The scan cycle and the mode decision over a real SQLite file, with
// scripted collectors and a recording cloud sink in place of the host and
// the stream.
#include "agent/cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "agent/agent.h"
#include "registry/registry.h"
#include "storage/store_test_support.h"
#include "testutil/testutil.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::agent {
namespace {

using testutil::CountOf;
using testutil::WithoutStamps;

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the scripted records in turn (the last one again when the script
// runs out), or an error while `fail` is set.
class ScriptedCollector : public collector::Collector {
 public:
  // The script needs at least one record, because Collect reads the front of the queue without
  // checking for an empty one.
  ScriptedCollector(std::string name, std::deque<collector::SnapshotRecord> script)
      : name_(std::move(name)), script_(std::move(script)) {}
  // The view points into name_, so it lasts as long as the collector does; the scan copies it into
  // a string of its own.
  std::string_view Name() const override { return name_; }
  Result<collector::SnapshotRecord> Collect(util::Context&) override {
    // The error text carries a raw escape byte, so a test can see whether the log line escapes it.
    // Returning here leaves the script untouched: a failed call uses up no record.
    if (fail) return Status::Error("boom\x1b[2J");
    collector::SnapshotRecord r = script_.front();
    // The record was copied out before this pop, and the last one stays in the queue. With two
    // records the first call returns the first, and the second and later calls return the second.
    if (script_.size() > 1) script_.pop_front();
    return r;
  }
  bool fail = false;

 private:
  std::string name_;
  std::deque<collector::SnapshotRecord> script_;
};

// Stands in for the stream: keeps each message it is given in order, so tests can check what the
// outbox sent, how often and in which order. Tests flip the two flags between scans to play a lost
// connection or a refused send.
class RecordingSink : public CloudSink {
 public:
  bool IsConnected() override { return connected; }
  Status SendBaseline(const std::string& collector, const std::string& json, int64_t count,
                      const std::string& started, const std::string& completed) override {
    // The five arguments become one text joined by '|', which tests match by prefix for the
    // collector and by substring for count, start and completion time.
    baselines.push_back(collector + "|" + json + "|" + std::to_string(count) + "|" + started + "|" +
                        completed);
    return Status::Ok();
  }
  Status SendAnomalies(const std::string& json) override {
    // Recorded before the failure check, so a refused send counts as an attempt too and its
    // payload can be compared with the one sent later.
    anomalies.push_back(json);
    if (fail_sends) return Status::Error("not connected");
    return Status::Ok();
  }
  Status Confirm(const util::ContextPtr&) override { return Status::Ok(); }
  bool connected = true;
  bool fail_sends = false;
  std::vector<std::string> baselines;
  std::vector<std::string> anomalies;
};

// Builds a process snapshot from paths alone. Pids count up from 100 in list order, so two paths
// get 100 and 101.
collector::ProcessSnapshot procs(std::vector<std::string> paths) {
  collector::ProcessSnapshot s;
  int64_t pid = 100;
  for (auto& p : paths) {
    collector::ProcessInfo i;
    i.pid = pid++;
    i.binary_path = p;
    // The name is what follows the last slash: "/usr/bin/a" gives "a". For a path without a slash,
    // rfind returns npos, adding 1 wraps to 0, and the whole text is the name.
    i.name = p.substr(p.rfind('/') + 1);
    i.ppid = 1;
    s.processes.push_back(i);
  }
  return s;
}

// Builds a network snapshot in which the listeners differ by port number alone; address, protocol,
// process and pid are fixed, so a finding between two such snapshots can come from the port.
collector::NetworkSnapshot ports(std::vector<int64_t> list) {
  collector::NetworkSnapshot s;
  for (int64_t p : list) {
    collector::ListeningPort l;
    l.port = p;
    l.address = "127.0.0.1";
    l.protocol = "tcp";
    l.process = "srv";
    l.pid = 7;
    s.listening.push_back(l);
  }
  return s;
}

// Runs real scans over the store with two scripted collectors. The first record of each script is
// what gets learned; the second adds two processes and one port, so the scan after the switch has
// three anomalies to find.
class CycleTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    // One of the new paths contains a line break, which has to show up escaped in both the log
    // line and the JSON payload.
    auto* p = new ScriptedCollector(
        "process", {procs({"/usr/bin/a"}), procs({"/usr/bin/a", "/tmp/x\n1", "/tmp/y"})});
    auto* n = new ScriptedCollector("network", {ports({22}), ports({22, 4444})});
    // A borrowed pointer for setting `fail` later. collectors_ owns the object, so after
    // collectors_.clear() this pointer must not be used.
    process_ = p;
    collectors_.emplace_back(p);
    collectors_.emplace_back(n);
    // With a zero period, a start time in the past ends learning in the very first scan, since the
    // elapsed time is not below zero. Tests that want to stay in learning set an hour instead.
    cfg_.LearningDuration = 0;
    state_.mode = "learning";
  }

  // One scan and the outbox pass that it wakes; returns what both logged.
  std::string scan(bool verbose = false) {
    ::testing::internal::CaptureStderr();
    runCycle(*ctx_, *store_, collectors_, engine_, detector_, cfg_, &state_, &outbox_, verbose);
    // runCycle ends by waking the outbox; the pass is then run by hand on the test's own thread,
    // so its log lines and sends are complete before the capture ends.
    outbox_.Pass(ctx_);
    return ::testing::internal::GetCapturedStderr();
  }
  void resetFromCloudQuietly() {
    ::testing::internal::CaptureStderr();
    resetFromCloud(*store_, &state_);
    (void)::testing::internal::GetCapturedStderr();
  }
  // Takes text rather than a time so that tests can store empty and unreadable values. A failed
  // ASSERT in here returns from this helper and marks the test failed, but does not stop the
  // calling test.
  void setStarted(const std::string& v) {
    ASSERT_TRUE(store_->State().SetLearningStartedAtText(v).ok());
  }

  CollectorList collectors_;
  ScriptedCollector* process_ = nullptr;
  config::Config cfg_ = config::Default();
  AgentState state_;
  RecordingSink sink_;
  util::ContextPtr ctx_ = util::Context::Background();
  // Takes references to the store and sink and a pointer to the state, so sink_ and state_ have to
  // be declared above it. The store is dereferenced during construction, before SetUp runs, so the
  // base class must have it open by then.
  Outbox outbox_{*store_, sink_, &state_, {"process", "network"}, OutboxOptions{500, {}, 100}};
  baseline::Engine engine_ = registry::NewEngine(*store_);
  detector::Detector detector_ = registry::NewDetector(*store_);
};

TEST_F(CycleTest, LearningScanLogsOnlyWhenVerbose) {
  cfg_.LearningDuration = util::kHour;
  setStarted(util::FormatRFC3339(util::Now()));
  EXPECT_EQ(scan(), "");
  std::string log = scan(true);
  EXPECT_THAT(log, HasSubstr(" [process] snapshot saved\n"));
  // Collectors run one after another in list order, and the log lines follow that order.
  EXPECT_LT(log.find("[process]"), log.find("[network] snapshot saved"));
  // Both scans saved a snapshot; the quiet one differs in its logging, not in what it stores.
  EXPECT_EQ(store_->Snapshots().Count("network").value(), 2);
  EXPECT_EQ(state_.mode, "learning");
}

TEST_F(CycleTest, CollectionErrorIsLoggedEscapedAndOthersGoOn) {
  cfg_.LearningDuration = util::kHour;
  setStarted(util::FormatRFC3339(util::Now()));
  process_->fail = true;
  std::string log = scan(true);
  EXPECT_THAT(log, HasSubstr(" [process] collection error: boom\\x1b[2J\n"));
  EXPECT_THAT(log, HasSubstr(" [network] snapshot saved\n"));
  // The failed collector is skipped before the save, so nothing is stored for it.
  EXPECT_EQ(store_->Snapshots().Count("process").value(), 0);
}

// The period is zero here, so the missing start time is the sole thing that keeps the agent
// learning. An empty text is not repaired as an unreadable one is: the scan neither logs nor
// writes a new start.
TEST_F(CycleTest, MissingStartTimeNeverEndsLearning) {
  setStarted("");
  EXPECT_EQ(scan(), "");
  EXPECT_EQ(state_.mode, "learning");
  EXPECT_EQ(store_->State().LearningStartedAtText().value(), "");
  EXPECT_TRUE(store_->Baselines().GetAll().value().empty());
}

// A start time that cannot be read would keep the agent learning forever:
// the period restarts at this scan instead, and says so.
TEST_F(CycleTest, UnreadableStartTimeRestartsLearningNow) {
  // The hour keeps the repaired start time from ending the period in the same scan, so repair can
  // be seen apart from the switch.
  cfg_.LearningDuration = util::kHour;
  // A word, a well-formed text with month 13, and a text with an escape byte, which must reach the
  // log escaped.
  for (std::string started : {"yesterday", "2026-13-01T00:00:00Z", "x\x1b[2J"}) {
    SCOPED_TRACE(started);
    setStarted(started);
    std::string log = scan();
    EXPECT_THAT(log, HasSubstr(" Learning start time " + util::EscapeControl(started) +
                               " unreadable; learning restarts now\n"));
    std::string stored = store_->State().LearningStartedAtText().value();
    auto t = util::ParseRFC3339(stored);
    ASSERT_TRUE(t.has_value()) << stored;
    EXPECT_LT(std::abs(util::Sub(util::Now(), *t)), 5 * util::kSecond);
    EXPECT_EQ(state_.mode, "learning");
    EXPECT_EQ(scan(), "");  // repaired: the next scan has nothing to say
  }
  // With a period of zero the repaired start time ends it at once.
  cfg_.LearningDuration = 0;
  setStarted("yesterday");
  // One scan does both: learningStart stores the new time and returns it, and learningStep
  // measures the period from that returned text. Elapsed time of about zero is not below a period
  // of zero, so the switch follows at once.
  std::string log = scan();
  EXPECT_THAT(log, HasSubstr("unreadable; learning restarts now\n"));
  EXPECT_THAT(log, HasSubstr("Switched to monitoring mode.\n"));
  EXPECT_EQ(state_.mode, "monitoring");
}

TEST_F(CycleTest, SwitchSendsBaselinesOnceThenDetectionFindsAndSendsInOneCall) {
  const std::string started = "2026-01-01T00:00:00Z";
  setStarted(started);
  std::string log = scan();
  EXPECT_THAT(log, HasSubstr("Learning period complete. Computing baselines...\n"));
  EXPECT_THAT(log, HasSubstr("Switched to monitoring mode.\n"));
  // A scan either learns or detects, chosen by the mode at its start, so the scan that switches
  // reports no anomalies.
  EXPECT_THAT(log, Not(HasSubstr("[ANOMALY]")));
  EXPECT_EQ(state_.mode, "monitoring");
  EXPECT_EQ(store_->State().Mode().value(), "monitoring");
  std::string completed = store_->State().LearningCompletedAtText().value();
  ASSERT_TRUE(util::ParseRFC3339(completed).has_value()) << completed;
  ASSERT_EQ(sink_.baselines.size(), 2u);
  EXPECT_EQ(sink_.baselines[0].rfind("process|{", 0), 0u);
  // The 1 is the snapshot count: the baseline was built from the single learning scan. The start
  // and completion times must match what the store holds.
  EXPECT_THAT(sink_.baselines[0], HasSubstr("|1|" + started + "|" + completed));
  EXPECT_EQ(sink_.baselines[1].rfind("network|{", 0), 0u);

  // Sent once: the next passes find "baselines_sent_at" set.
  EXPECT_FALSE(store_->State().BaselinesSentAtText().value().empty());

  // Next scan: two process anomalies, then one network anomaly, in order,
  // sent as one array; the failed send is logged and nothing is marked.
  sink_.fail_sends = true;
  log = scan();
  size_t a = log.find("[ANOMALY] medium | process | new_process: New process: /tmp/x\\n1\n");
  size_t b = log.find("[ANOMALY] medium | process | new_process: New process: /tmp/y\n");
  size_t c = log.find("[ANOMALY] high | network | new_listening_port: New listening port: 4444");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_THAT(log, HasSubstr("Cloud sync anomalies error: not connected\n"));
  ASSERT_EQ(sink_.anomalies.size(), 1u);
  // A copy, because the next scan's payload is compared with it after the sink's vector has grown
  // and may have moved its strings.
  const std::string sent = sink_.anomalies[0];
  EXPECT_EQ(sent.front(), '[');
  EXPECT_EQ(sent.find("{\"id\":"), 1u);
  size_t objects = 0;
  // Counts the objects by their "anomaly_type" key, moving one character past each hit so the same
  // one is not found twice.
  for (size_t p = sent.find("\"anomaly_type\""); p != std::string::npos;
       p = sent.find("\"anomaly_type\"", p + 1)) {
    ++objects;
  }
  EXPECT_EQ(objects, 3u);
  EXPECT_THAT(sent, HasSubstr("\"summary\":\"New process: /tmp/x\\n1\""));
  // The refused send leaves all three unsynced in the store, and the outbox's own count has to
  // agree with it.
  EXPECT_EQ(store_->Anomalies().UnsyncedCount().value(), 3);
  EXPECT_EQ(outbox_.Pending(), 3);

  // Third scan: nothing new; the three go again, now confirmed and marked.
  sink_.fail_sends = false;
  // The collectors repeat their last record, so the same processes and port are still there; being
  // known already, they are not reported a second time.
  log = scan();
  EXPECT_THAT(log, Not(HasSubstr("[ANOMALY]")));
  ASSERT_EQ(sink_.anomalies.size(), 2u);
  // The retry carries the same array byte for byte: same anomalies, same order, same ids.
  EXPECT_EQ(sink_.anomalies[1], sent);
  EXPECT_EQ(store_->Anomalies().UnsyncedCount().value(), 0);
  EXPECT_EQ(outbox_.Pending(), 0);
  EXPECT_EQ(sink_.baselines.size(), 2u);

  // Fourth: nothing left to send.
  scan();
  EXPECT_EQ(sink_.anomalies.size(), 2u);
}

TEST_F(CycleTest, WhatWaitedForTheStreamGoesAtTheNextConnect) {
  sink_.connected = false;
  setStarted("2026-01-01T00:00:00Z");
  scan();
  EXPECT_EQ(state_.mode, "monitoring");
  EXPECT_TRUE(sink_.baselines.empty());
  scan();
  EXPECT_TRUE(sink_.anomalies.empty());
  EXPECT_EQ(store_->Anomalies().UnsyncedCount().value(), 3);

  // The connect's pass: the baselines first, then the anomalies, once.
  sink_.connected = true;
  ::testing::internal::CaptureStderr();
  outbox_.Pass(ctx_);
  // The second pass finds everything marked as sent, so the sizes checked below would be larger if
  // it sent anything again.
  outbox_.Pass(ctx_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(sink_.baselines.size(), 2u);
  EXPECT_EQ(sink_.baselines[0].rfind("process|{", 0), 0u);
  ASSERT_EQ(sink_.anomalies.size(), 1u);
  EXPECT_EQ(store_->Anomalies().UnsyncedCount().value(), 0);

  // A reset clears the mark; the next switch's baselines go once more.
  resetFromCloudQuietly();
  EXPECT_EQ(store_->State().BaselinesSentAtText().value(), "");
  setStarted("2026-01-01T00:00:00Z");
  scan();
  ASSERT_EQ(state_.mode, "monitoring");
  // Two baselines from the first switch plus two from the second.
  EXPECT_EQ(sink_.baselines.size(), 4u);
}

TEST_F(CycleTest, CloudResetRestartsLearning) {
  setStarted("2026-01-01T00:00:00Z");
  scan();
  ASSERT_EQ(state_.mode, "monitoring");
  ::testing::internal::CaptureStderr();
  resetFromCloud(*store_, &state_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Received baseline reset command from cloud\n"));
  EXPECT_THAT(log, HasSubstr("Baseline reset — restarted learning mode\n"));
  EXPECT_EQ(state_.mode, "learning");
  EXPECT_EQ(store_->State().Mode().value(), "learning");
  EXPECT_NE(store_->State().LearningStartedAtText().value(), "2026-01-01T00:00:00Z");
  // The completion time of the earlier learning period survives the reset; the mode and the start
  // time are what change, and the baselines and snapshots go.
  EXPECT_FALSE(store_->State().LearningCompletedAtText().value().empty());
  EXPECT_TRUE(store_->Baselines().GetAll().value().empty());
  EXPECT_EQ(store_->Snapshots().Count("process").value(), 0);
}

// A reset that fails stops there: the failure is logged, and the agent
// goes on in the mode it had.
TEST_F(CycleTest, CloudResetThatFailsIsLoggedAndChangesNoMode) {
  setStarted("2026-01-01T00:00:00Z");
  scan();
  ASSERT_EQ(state_.mode, "monitoring");
  // With the table gone the reset's SQL fails, which gives a real storage error without a fake
  // store.
  rawExec("DROP TABLE baseline");
  ::testing::internal::CaptureStderr();
  resetFromCloud(*store_, &state_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(WithoutStamps(log),
            "Received baseline reset command from cloud\n"
            "Baseline reset failed: reset baseline: " +
                path_ + ": SQL logic error: no such table: baseline (1)\n");
  EXPECT_EQ(state_.mode, "monitoring");
  EXPECT_EQ(store_->State().Mode().value(), "monitoring");
  // No reset time is recorded for a reset that failed.
  EXPECT_EQ(store_->State().CloudResetAtText().value(), "");
}

TEST_F(CycleTest, CloudResetsAtMostOncePerHourAcrossRestarts) {
  setStarted("2026-01-01T00:00:00Z");
  scan();
  ASSERT_EQ(state_.mode, "monitoring");
  ::testing::internal::CaptureStderr();
  // Ten orders in a row: the first is carried out, and the other nine each log the time of that
  // first one.
  for (int i = 0; i < 10; ++i) resetFromCloud(*store_, &state_);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string at = store_->State().CloudResetAtText().value();
  ASSERT_TRUE(util::ParseRFC3339(at).has_value()) << at;
  std::string ignored = "Ignored baseline reset: last one at " + at + "\n";
  std::string want =
      "Received baseline reset command from cloud\n"
      "Baseline reset — restarted learning mode\n";
  for (int i = 0; i < 9; ++i) want += ignored;
  EXPECT_EQ(WithoutStamps(log), want);

  // A restart remembers it; an hour later, or a "last one" in the future
  // (the clock was set back), lets the next one through.
  struct {
    // How long before now the last reset was. A negative value lies ahead: for minus one hour,
    // last_at is now plus one hour.
    util::Duration ago;
    bool carried_out;
  } cases[] = {{10 * util::kMinute, false}, {61 * util::kMinute, true}, {-util::kHour, true}};
  for (const auto& c : cases) {
    // A new state object plays the restarted agent: it knows nothing of earlier resets, so the
    // hour can be judged from the store alone.
    AgentState fresh;
    fresh.mode = "monitoring";
    const util::Time last_at = util::Add(util::Now(), -c.ago);
    std::string last = util::FormatRFC3339(last_at);
    ASSERT_TRUE(store_->State().SetCloudResetAt(last_at).ok());
    ::testing::internal::CaptureStderr();
    resetFromCloud(*store_, &fresh);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fresh.mode, c.carried_out ? "learning" : "monitoring") << c.ago;
    EXPECT_EQ(log.find("Ignored baseline reset: last one at " + last) != std::string::npos,
              !c.carried_out)
        << log;
  }
}

TEST_F(CycleTest, AnomalyWhoseSaveFailsIsLoggedWithTheErrorAndStillSent) {
  setStarted("2026-01-01T00:00:00Z");
  scan();
  ASSERT_EQ(state_.mode, "monitoring");
  storage::testing::RawDb raw(path_);
  // The trigger rejects the insert of one anomaly and lets the other through, so the test can tell
  // that one failed save does not stop the rest. RAISE(ABORT) surfaces as SQLite's constraint
  // error, code 19.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER broken BEFORE INSERT ON anomalies WHEN NEW.summary = "
                     "'New process: /tmp/y' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"),
            SQLITE_OK);
  std::string log = scan();
  const std::string line = "[ANOMALY] medium | process | new_process: New process: /tmp/y\n";
  size_t a = log.find(line);
  ASSERT_NE(a, std::string::npos) << log;
  // The error follows its anomaly's line directly.
  size_t next = a + line.size();
  // Cuts out exactly the line after the anomaly's, its line break included: the length runs from
  // `next` to one past the next line break.
  std::string following = log.substr(next, log.find('\n', next) + 1 - next);
  EXPECT_THAT(following, ::testing::EndsWith(" [process] save anomaly error: " + path_ +
                                             ": constraint failed: disk I/O error (19)\n"))
      << log;
  EXPECT_EQ(raw.Text("SELECT COUNT(*) FROM anomalies WHERE summary = 'New process: /tmp/y'"), "0");
  EXPECT_EQ(raw.Text("SELECT COUNT(*) FROM anomalies WHERE summary = 'New process: /tmp/x\n1'"),
            "1");
}

// While snapshots cannot be stored (a full disk, a lock held elsewhere) the
// scan still checks what it just collected.
TEST_F(CycleTest, DetectionRunsOnTheSnapshotThatCouldNotBeSaved) {
  setStarted("2026-01-01T00:00:00Z");
  scan();
  ASSERT_EQ(state_.mode, "monitoring");
  storage::testing::RawDb raw(path_);
  ASSERT_EQ(raw.Exec("CREATE TRIGGER full BEFORE INSERT ON snapshots "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
            SQLITE_OK);
  std::string log = scan();
  EXPECT_THAT(log, HasSubstr("[process] save error: " + path_ +
                             ": constraint failed: database or disk is full"));
  EXPECT_THAT(log, HasSubstr("[ANOMALY] medium | process | new_process: New process: /tmp/y\n"));
  EXPECT_THAT(log,
              HasSubstr("[ANOMALY] high | network | new_listening_port: New listening port: 4444"));
  EXPECT_THAT(log, HasSubstr(" Detection ran on unsaved snapshots: process, network\n"));
  EXPECT_EQ(CountOf(log, "Detection ran on unsaved"), 1);
  // The one snapshot is from the learning scan; the second scan's was rejected by the trigger.
  EXPECT_EQ(store_->Snapshots().Count("process").value(), 1);

  // A collector that failed altogether falls back to its stored snapshot.
  ASSERT_EQ(raw.Exec("DROP TRIGGER full"), SQLITE_OK);
  process_->fail = true;
  log = scan();
  EXPECT_THAT(log, HasSubstr("[process] collection error"));
  // A failed collector has no snapshot from this scan at all, so it is not listed as unsaved; the
  // network snapshot was stored again now that the trigger is gone.
  EXPECT_THAT(log, Not(HasSubstr("Detection ran on unsaved")));
}

TEST_F(CycleTest, FindingsBeyondTheLimitAreCountedInOneLine) {
  std::vector<std::string> many = {"/usr/bin/a"};
  // Seven more new processes than one check may report: of 1,007, the first scan after the switch
  // logs 1,000 and counts 7 as held back.
  for (int i = 0; i < detector::kMaxFindingsPerCall + 7; ++i) {
    many.push_back("/tmp/n" + std::to_string(i));
  }
  // Destroys the fixture's collectors, leaving process_ dangling, so this test does not touch it.
  collectors_.clear();
  collectors_.emplace_back(new ScriptedCollector("process", {procs({"/usr/bin/a"}), procs(many)}));
  setStarted("2026-01-01T00:00:00Z");
  scan();
  ASSERT_EQ(state_.mode, "monitoring");
  std::string log = scan();
  EXPECT_EQ(CountOf(log, "[ANOMALY]"), detector::kMaxFindingsPerCall);
  EXPECT_THAT(log, HasSubstr(" [process] 7 more anomalies not stored this scan (limit 1,000)\n"));
  // The same record comes back. The 1,000 stored findings are known by now, so the check gets to
  // the 7 held back, and with nothing over the limit the summary line is absent.
  log = scan();
  EXPECT_EQ(CountOf(log, "[ANOMALY]"), 7);
  EXPECT_THAT(log, Not(HasSubstr("more anomalies")));
}

// Each row gives the stored mode and start time, the mode expected back, and whether the start
// time is kept. It is kept when the mode is a known one and a start time exists; an unknown mode
// such as "paused" starts learning afresh even though a start time was stored.
TEST(DetermineMode, FromTheStateTable) {
  struct {
    std::string mode, started, want_mode;
    bool started_kept;
  } cases[] = {
      {"", "", "learning", false},
      {"paused", "2026-01-01T00:00:00Z", "learning", false},
      {"learning", "", "learning", false},
      {"learning", "2026-01-01T00:00:00Z", "learning", true},
      {"monitoring", "2026-01-01T00:00:00Z", "monitoring", true},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    auto store = std::move(storage::Store::Open(dir.Join("q.db")).value());
    // An empty mode is not written at all, so the first row tests a store that never had one.
    if (!c.mode.empty()) {
      ASSERT_TRUE(store->State().SetMode(c.mode).ok());
    }
    ASSERT_TRUE(store->State().SetLearningStartedAtText(c.started).ok());
    auto got = determineMode(*store);
    ASSERT_TRUE(got.has_value()) << c.mode;
    EXPECT_EQ(*got, c.want_mode) << c.mode;
    // The decision is also written back: after an unknown or absent mode the store itself says
    // "learning".
    EXPECT_EQ(store->State().Mode().value(), c.mode == "monitoring" ? "monitoring" : "learning");
    std::string started = store->State().LearningStartedAtText().value();
    if (c.started_kept) {
      EXPECT_EQ(started, c.started) << c.mode;
    } else {
      auto t = util::ParseRFC3339(started);
      ASSERT_TRUE(t.has_value()) << c.mode << ": " << started;
      EXPECT_LT(std::abs(util::Sub(util::Now(), *t)), 5 * util::kSecond);
    }
  }
}

}  // namespace
}  // namespace quorvik::agent

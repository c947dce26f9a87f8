// The outbox over a real SQLite file, with a scripted sink in place of the
// stream: batches, order, what is marked and when, and the drain task.
#include "agent/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <deque>

#include "storage/store_test_support.h"
#include "testutil/testutil.h"

namespace quorvik::agent {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records every message; each Confirm takes the next scripted result (Ok
// when the script is empty). Thread-safe, for the drain task test.
class ScriptedSink : public CloudSink {
 public:
  bool IsConnected() override { return connected.load(); }
  Status SendBaseline(const std::string& collector, const std::string&, int64_t, const std::string&,
                      const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    baselines.push_back(collector);
    return Status::Ok();
  }
  Status SendAnomalies(const std::string& json) override {
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back(idsIn(json));
    return Status::Ok();
  }
  Status Confirm(const util::ContextPtr&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++confirms;
    // Each call uses up one scripted result, so a script of one error fails the first confirmation
    // and lets the later ones through.
    if (confirm_script.empty()) return Status::Ok();
    Status s = confirm_script.front();
    confirm_script.pop_front();
    return s;
  }

  static std::vector<std::string> idsIn(const std::string& json) {
    std::vector<std::string> ids;
    simdjson::dom::parser p;
    simdjson::dom::array arr;
    // The marker equals no id a test expects, so a malformed message shows up in the failed
    // comparison instead of passing as an empty one.
    if (p.parse(json).get_array().get(arr) != simdjson::SUCCESS) return {"<not an array>"};
    for (auto a : arr) {
      std::string_view id;
      if (a["id"].get_string().get(id) == simdjson::SUCCESS) ids.emplace_back(id);
    }
    return ids;
  }

  std::atomic<bool> connected{true};
  std::mutex mu;
  std::vector<std::string> baselines;
  std::vector<std::vector<std::string>> messages;
  std::deque<Status> confirm_script;
  int confirms = 0;
};

class OutboxTest : public storage::testing::StoreTest {
 protected:
  // `n` unsent anomalies "a0000" ... in one transaction, as earlier scans
  // would have left them.
  void seed(int n, int from = 0) {
    std::string sql = "BEGIN;";
    for (int i = from; i < from + n; ++i) {
      char id[16];
      // Zero padding makes text order equal number order, which the id >= 'a0500' query relies on.
      // The rows share one detected_at, so time alone cannot tell them apart.
      snprintf(id, sizeof id, "a%04d", i);
      sql += std::string(
                 "INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, "
                 "details_json, detected_at) VALUES ('") +
             id + "', 'process', 'new_process', 'medium', 'New process: /x/" + id +
             "', '{}', '2026-03-01 14:05:09 +0000 UTC');";
    }
    sql += "COMMIT;";
    // A failed ASSERT here returns from seed only; the calling test goes on with whatever rows
    // exist.
    ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  int64_t unsynced() { return store_->Anomalies().UnsyncedCount().value(); }
  // One pass; what it logged, without the time stamps.
  std::string pass() {
    ::testing::internal::CaptureStderr();
    outbox_.Pass(ctx_);
    std::string log = ::testing::internal::GetCapturedStderr(), out;
    for (size_t p = 0, end; p < log.size(); p = end + 1) {
      end = log.find('\n', p);
      if (end == std::string::npos) end = log.size();
      // Drops the 20 characters of the stamp. The min stops at the line's end: on a shorter line
      // the length would otherwise wrap around and pull in the lines after it.
      out += log.substr(std::min(p + 20, end), end - std::min(p + 20, end)) + "\n";
    }
    return out;
  }

  ScriptedSink sink_;
  // The mode starts empty, which is not monitoring, so tests that leave it alone send no
  // baselines.
  AgentState state_;
  util::ContextPtr ctx_ = util::Context::Background();
  // Batches of 500, no gap between messages and at most 3 unsaved anomalies. Declared last because
  // it keeps references to the sink and the state above.
  Outbox outbox_{*store_, sink_, &state_, {"process", "network"}, OutboxOptions{500, {}, 3}};
};

TEST_F(OutboxTest, DrainsOldestFirstInMessagesOfAtMost500AndMarksEach) {
  // 1234 rows split into 500, 500 and 234; the short third message tells the pass that nothing is
  // left without another read.
  seed(1234);
  EXPECT_EQ(pass(), "");
  ASSERT_EQ(sink_.messages.size(), 3u);
  EXPECT_EQ(sink_.messages[0].size(), 500u);
  EXPECT_EQ(sink_.messages[1].size(), 500u);
  EXPECT_EQ(sink_.messages[2].size(), 234u);
  int i = 0;
  for (const auto& m : sink_.messages) {
    for (const auto& id : m) {
      char want[16];
      snprintf(want, sizeof want, "a%04d", i++);
      ASSERT_EQ(id, want);
    }
  }
  EXPECT_EQ(sink_.confirms, 3);
  EXPECT_EQ(unsynced(), 0);
  // Neither Start nor Stored ran, so the marks take the counter down to -1234; the recount that
  // ends a drained pass sets it to 0.
  EXPECT_EQ(outbox_.Pending(), 0);
  pass();
  EXPECT_EQ(sink_.messages.size(), 3u);
}

TEST_F(OutboxTest, UnconfirmedMessageStaysUnsyncedAndGoesAgain) {
  seed(700);
  // The first message is confirmed, the second is not (the connection went).
  sink_.confirm_script = {Status::Ok(),
                          Status::Error("connection lost before the receiver confirmed")};
  EXPECT_EQ(pass(),
            "Cloud sync anomalies not confirmed: connection lost before the receiver confirmed\n");
  ASSERT_EQ(sink_.messages.size(), 2u);
  EXPECT_EQ(unsynced(), 200);
  // Rows from a0500 on belong to the second message. None may be marked, so group_concat runs over
  // no rows and the result is expected to read as empty text.
  EXPECT_EQ(storage::testing::RawDb::Query(
                raw(),
                "SELECT group_concat(id) FROM (SELECT id FROM anomalies WHERE synced = 1 "
                "AND id >= 'a0500')"),
            "");
  pass();
  ASSERT_EQ(sink_.messages.size(), 3u);
  EXPECT_EQ(sink_.messages[2], sink_.messages[1]);
  EXPECT_EQ(unsynced(), 0);
}

TEST_F(OutboxTest, ConfirmedButUnmarkedIsNeverSentAgainInOneRun) {
  seed(10);
  // A trigger makes the mark fail, as a disk or a lock would.
  ASSERT_EQ(sqlite3_exec(raw(),
                         "CREATE TRIGGER no_marks BEFORE UPDATE ON anomalies "
                         "BEGIN SELECT RAISE(ABORT, 'read-only'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_THAT(pass(), HasSubstr("Cloud sync anomalies error: mark synced: "));
  pass();  // the mark fails again: still nothing sent twice
  EXPECT_EQ(sink_.messages.size(), 1u);
  ASSERT_EQ(sqlite3_exec(raw(), "DROP TRIGGER no_marks", nullptr, nullptr, nullptr), SQLITE_OK);
  // The ids continue at a0010. The next pass first marks the ten confirmed rows, now that updates
  // work again, and then finds only these five to send.
  seed(5, 10);
  EXPECT_EQ(pass(), "");
  ASSERT_EQ(sink_.messages.size(), 2u);
  EXPECT_EQ(sink_.messages[1].size(), 5u);
  EXPECT_EQ(sink_.messages[1][0], "a0010");
  EXPECT_EQ(unsynced(), 0);
}

TEST_F(OutboxTest, NothingGoesWhileDisconnectedOrCancelled) {
  seed(3);
  sink_.connected = false;
  pass();
  EXPECT_TRUE(sink_.messages.empty());
  sink_.connected = true;
  // A child context, so cancelling it leaves ctx_ usable. The sink is connected here, which leaves
  // the cancellation as the one thing that stops the pass.
  auto cancelled = util::Context::WithCancel(ctx_);
  cancelled->Cancel();
  outbox_.Pass(cancelled);
  EXPECT_TRUE(sink_.messages.empty());
  EXPECT_EQ(unsynced(), 3);
}

TEST_F(OutboxTest, BaselinesOnlyInMonitoringAndOnlyUntilSent) {
  // Only network gets a baseline; process is in the outbox's list too, but has none stored and is
  // skipped.
  storage::Baseline b;
  b.collector = "network";
  b.data = "{}";
  ASSERT_TRUE(store_->Baselines().Save(b).ok());
  state_.mode = "learning";
  pass();
  EXPECT_TRUE(sink_.baselines.empty());
  state_.mode = "monitoring";
  // Unconfirmed: not marked, sent again next time.
  sink_.confirm_script = {Status::Error("no confirmation within 30s")};
  EXPECT_EQ(pass(), "Cloud sync baselines not confirmed: no confirmation within 30s\n");
  EXPECT_EQ(store_->State().BaselinesSentAtText().value(), "");
  pass();
  // Two entries for one baseline: the send that was not confirmed and its repeat in the next pass.
  EXPECT_EQ(sink_.baselines, (std::vector<std::string>{"network", "network"}));
  EXPECT_FALSE(store_->State().BaselinesSentAtText().value().empty());
  pass();
  EXPECT_EQ(sink_.baselines.size(), 2u);
}

TEST_F(OutboxTest, UnsavedGoFirstAndAreBounded) {
  seed(2);
  std::vector<storage::Anomaly> unsaved;
  for (const char* id : {"m1", "m2", "m3", "m4"}) {
    storage::Anomaly a;
    a.id = id;
    a.details = "{}";
    unsaved.push_back(a);
  }
  outbox_.HandOffUnsaved(unsaved);  // bound 3: m1 goes
  outbox_.Stored(2);
  // Three of the four handed over remain, plus the two seeded rows, which the outbox knows of only
  // through Stored.
  EXPECT_EQ(outbox_.Pending(), 5);
  pass();
  ASSERT_EQ(sink_.messages.size(), 2u);
  EXPECT_EQ(sink_.messages[0], (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_EQ(sink_.messages[1], (std::vector<std::string>{"a0000", "a0001"}));
  EXPECT_EQ(outbox_.Pending(), 0);
}

TEST_F(OutboxTest, DrainTaskWakesAfterAScanAndStopsOnCancel) {
  seed(600);
  auto ctx = util::Context::WithCancel(util::Context::Background());
  // A second outbox over the same store and sink; the fixture's own one stays idle. With batches
  // of 500 the 600 rows make two messages, at least 20 ms apart.
  Outbox box(*store_, sink_, &state_, {"process"}, OutboxOptions{500, 20ms, 100});
  box.Start(ctx);
  // No race with the drain: Start counts before it launches the thread, and the thread sends
  // nothing until Wake.
  EXPECT_EQ(box.Pending(), 600);
  box.Wake();
  auto until = std::chrono::steady_clock::now() + 10s;
  // The counter reaches 0 only after the second message is marked: 600, 100, 0. The deadline turns
  // a stuck drain into a failed check instead of a hang.
  while (box.Pending() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(box.Pending(), 0);
  ctx->Cancel();
  // Joins the drain thread, so no pass is still running when the final counts are read.
  box.Stop();
  std::lock_guard<std::mutex> lock(sink_.mu);
  EXPECT_EQ(sink_.messages.size(), 2u);
  EXPECT_EQ(unsynced(), 0);
}

}  // namespace
}  // namespace quorvik::agent

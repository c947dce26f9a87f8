// `quorvik start` with a companion secret, against an independent cloud
// receiver (testdata/cloud/receiver.py on loopback): the baselines at the
// switch, the anomalies of a monitoring scan, a reset ordered by the
// receiver, the stop while connected, and the keepalive with the client's
// own timing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/agent_env.h"
#include "testutil/ws_receiver.h"
#include "util/json.h"

namespace quorvik::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Event;
using testutil::Receiver;

constexpr const char* kSecret = "kv-secret-5b9e13d0";
constexpr const char* kCollectors[] = {"process", "network", "filesystem", "cron", "users"};

std::string jsonString(const std::string& s) {
  std::string out;
  util::AppendJsonString(&out, s);
  return out;
}

// An agent home with a companion secret and a receiver URL pointing at `r`.
void setUpCloudHome(AgentEnv& env, Receiver& r, const std::string& secret,
                    const std::string& scan_interval) {
  env.dir().WriteFile("xdg-config/kavrin/secret", secret, 0600);
  env.WriteConfig(
      "scan_interval: " + scan_interval +
      "\ncloud:\n    api_url: https://api.example.invalid\n    receiver_url: " + r.URL() + "\n");
}

std::string state(AgentEnv& env, const std::string& key) {
  std::string v = env.Sql("SELECT value FROM state WHERE key = '" + key + "';");
  if (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// The message text that the agent must have written for one baseline; the
// snapshot count is taken from the message itself (scans go on adding).
std::string expectedBaseline(AgentEnv& env, const std::string& collector, const Event& msg,
                             const std::string& started, const std::string& completed) {
  std::string data =
      env.Sql("SELECT data_json FROM baseline WHERE collector = '" + collector + "';");
  if (!data.empty() && data.back() == '\n') data.pop_back();
  simdjson::dom::parser p;
  int64_t count = -1;
  if (p.parse(msg.Str("text"))["data"]["snapshot_count"].get_int64().get(count) !=
      simdjson::SUCCESS) {
    count = -1;
  }
  return "{\"type\":\"qv_baseline\",\"data\":{\"baseline_json\":" + data +
         ",\"collector\":" + jsonString(collector) +
         ",\"learning_completed\":" + jsonString(completed) +
         ",\"learning_started_at\":" + jsonString(started) +
         ",\"snapshot_count\":" + std::to_string(count) + "}}\n";
}

// The stored detection time (UTC, the test's zone) in the RFC 3339 form
// the stream carries: "2026-03-01 14:05:09.25 +0000 UTC" -> "...T14:05:09.25Z".
std::string rfc3339FromStored(const std::string& stored) {
  size_t zone = stored.find(" +0000");
  std::string t = stored.substr(0, zone);
  if (t.size() > 10) t[10] = 'T';
  return t + "Z";
}

// The message text that the agent must have written for the anomalies
// whose ids the message names, in its order, rebuilt from the store.
std::string expectedAnomalies(AgentEnv& env, const Event& msg, size_t* n) {
  simdjson::dom::parser p;
  simdjson::dom::array list;
  if (p.parse(msg.Str("text"))["data"]["anomalies"].get_array().get(list) != simdjson::SUCCESS) {
    return "<no anomalies list>";
  }
  std::string out = "{\"type\":\"qv_anomalies\",\"data\":{\"anomalies\":[";
  *n = 0;
  for (auto a : list) {
    std::string_view id;
    if (a["id"].get_string().get(id) != simdjson::SUCCESS) return "<anomaly without id>";
    std::string row = env.Sql(
        ".separator \"\\t\"\nSELECT collector, anomaly_type, severity, summary, details_json, "
        "detected_at, synced FROM anomalies WHERE id = '" +
        std::string(id) + "';");
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = row.find_first_of("\t\n", start)) != std::string::npos;
         start = tab + 1) {
      f.push_back(row.substr(start, tab - start));
    }
    if (f.size() != 7) return "<anomaly " + std::string(id) + " not stored: " + row + ">";
    if (*n > 0) out += ",";
    out += "{\"id\":" + jsonString(std::string(id)) + ",\"collector\":" + jsonString(f[0]) +
           ",\"anomaly_type\":" + jsonString(f[1]) + ",\"severity\":" + jsonString(f[2]) +
           ",\"summary\":" + jsonString(f[3]) + ",\"details\":" + f[4] +
           ",\"detected_at\":" + jsonString(rfc3339FromStored(f[5])) +
           // Sent while unsynced; the row is marked once the receiver confirmed.
           ",\"synced\":false}";
    ++*n;
  }
  return out + "]}}\n";
}

// Reads the five baselines of one switch, in collector order, and checks
// each message's text whole.
void expectBaselines(AgentEnv& env, Receiver& r, const std::string& log) {
  std::string started = state(env, "learning_started_at");
  std::string completed = state(env, "learning_completed_at");
  for (const char* c : kCollectors) {
    auto msg = r.Next("msg", 10s);
    ASSERT_TRUE(msg) << c << "\n" << log;
    EXPECT_EQ(msg->Str("text"), expectedBaseline(env, c, *msg, started, completed));
    EXPECT_THAT(msg->Str("text"), Not(HasSubstr("\"snapshot_count\":-1")));
  }
}

TEST(CloudStream, BaselinesAnomaliesAndResetOverTheStream) {
  Receiver r;
  AgentEnv env;
  setUpCloudHome(env, r, std::string(kSecret) + "\n", "1s");
  auto agent = env.Start({"-v", "--learning-duration", "3s"});

  auto req = r.Next("request", 10s);
  ASSERT_TRUE(req) << agent->Log();
  EXPECT_EQ(req->Str("path"), "/v1/agent/stream");
  EXPECT_THAT(req->Headers(), ::testing::Contains(std::string("Authorization: Bearer ") + kSecret));
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();
  std::string log = WithoutStamps(agent->Log());
  EXPECT_THAT(log, HasSubstr("Active collectors: 5\n"
                             "Cloud sync enabled (API: https://api.example.invalid)\n"));
  EXPECT_THAT(log, HasSubstr("WebSocket connected to " + r.URL() + "/v1/agent/stream\n"));
  expectBaselines(env, r, log);

  // A new executable: its anomaly arrives in one "qv_anomalies" message
  // that holds exactly the scan's stored anomalies.
  std::filesystem::create_directories(env.dir().Join("newbin"));
  std::string sleeper = env.dir().Join("newbin/qv-stream-sleeper");
  std::filesystem::copy_file("/bin/sleep", sleeper);
  Child child(sleeper, "60");
  bool seen = false;
  while (!seen) {
    auto msg = r.Next("msg", 20s);
    ASSERT_TRUE(msg) << agent->Log();
    size_t n = 0;
    EXPECT_EQ(msg->Str("text"), expectedAnomalies(env, *msg, &n));
    EXPECT_GT(n, 0u);
    seen = msg->Str("text").find(jsonString("New process: " + sleeper)) != std::string::npos;
  }
  EXPECT_THAT(WithoutStamps(agent->Log()),
              HasSubstr("[ANOMALY] medium | process | new_process: New process: " + sleeper));

  // The receiver orders a reset (no "data" key): back to learning, the
  // learning tables emptied, and the scans go on until the next switch.
  std::string old_started = state(env, "learning_started_at");
  std::string max_id = env.Sql("SELECT max(id) FROM snapshots;");
  int anomalies_before = std::stoi(env.Sql("SELECT count(*) FROM anomalies;"));
  r.Command(R"({"cmd":"send","text":"{\"type\":\"qv_baseline_reset\"}"})");
  ASSERT_TRUE(agent->WaitForLog("Baseline reset — restarted learning mode")) << agent->Log();
  EXPECT_EQ(env.Sql("SELECT count(*) FROM baseline;"), "0\n");
  EXPECT_EQ(env.Sql("SELECT count(*) FROM snapshots WHERE id <= " + max_id + ";"), "0\n");
  EXPECT_EQ(state(env, "mode"), "learning");
  EXPECT_NE(state(env, "learning_started_at"), old_started);
  EXPECT_GE(std::stoi(env.Sql("SELECT count(*) FROM anomalies;")), anomalies_before);
  // Nothing of a scan falls between the two lines: the reset holds the
  // scan mutex.
  EXPECT_THAT(WithoutStamps(agent->Log()), HasSubstr("Received baseline reset command from cloud\n"
                                                     "Baseline reset — restarted learning mode\n"));

  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.", 2)) << agent->Log();
  // Any anomalies message still in flight from before the reset goes first.
  auto next = r.Next("msg", 10s);
  while (next && next->Str("text").rfind("{\"type\":\"qv_anomalies\"", 0) == 0) {
    next = r.Next("msg", 10s);
  }
  ASSERT_TRUE(next) << agent->Log();
  r.seen.clear();
  // Re-read the first baseline through the same check.
  {
    std::string started = state(env, "learning_started_at");
    std::string completed = state(env, "learning_completed_at");
    EXPECT_NE(started, old_started);
    EXPECT_EQ(next->Str("text"), expectedBaseline(env, "process", *next, started, completed));
    for (size_t i = 1; i < std::size(kCollectors); ++i) {
      auto msg = r.Next("msg", 10s);
      ASSERT_TRUE(msg) << agent->Log();
      EXPECT_EQ(msg->Str("text"), expectedBaseline(env, kCollectors[i], *msg, started, completed));
    }
  }

  // Stopping while connected: the socket goes without a close frame, and
  // the cancelled read is not reported.
  EXPECT_EQ(agent->Stop(), 0);
  auto closed = r.Next("closed", 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Int("code"), -1) << closed->line;
  log = WithoutStamps(agent->Log());
  EXPECT_THAT(log, Not(HasSubstr("WebSocket read error")));
  EXPECT_THAT(log, Not(HasSubstr("Cloud sync baseline")));
  EXPECT_THAT(log, Not(HasSubstr("Cloud sync anomalies error")));
  EXPECT_THAT(log, HasSubstr("Shutting down...\nquorvik stopped.\n"));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
}

TEST(CloudStream, BlankSecretMeansNoStreamAndNoLine) {
  Receiver r;
  AgentEnv env;
  setUpCloudHome(env, r, " \n\t\n", "1s");
  auto agent = env.Start({"-v"});
  ASSERT_TRUE(agent->WaitForLog("[users] snapshot saved")) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  std::string log = WithoutStamps(agent->Log());
  EXPECT_THAT(log, Not(HasSubstr("Cloud sync")));
  EXPECT_THAT(log, Not(HasSubstr("No kavrin secret")));
  EXPECT_THAT(log, Not(HasSubstr("WebSocket")));
  EXPECT_EQ(r.Count("request"), 0);
}

// Runs for about 31 seconds: the receiver stays silent past the client's
// 30-second read limit, with the client's own (production) timing.
TEST(CloudStreamKeepalive, SilentReceiverIsAbandonedAndReconnected) {
  Receiver r;
  AgentEnv env;
  setUpCloudHome(env, r, kSecret, "10s");
  auto agent = env.Start();
  auto first = r.Next("request", 10s);
  ASSERT_TRUE(first) << agent->Log();
  auto open = r.Next("open", 10s);
  ASSERT_TRUE(open) << agent->Log();
  auto again = r.Next("request", 45s);
  ASSERT_TRUE(again) << agent->Log();
  // The receiver reports the request before it answers it, and the read
  // limit runs from the answer: the 30 s limit and the 1 s wait before
  // the next try have passed on the receiver's clock too.
  double waited = again->Time() - first->Time();
  EXPECT_GE(waited, 30.99) << agent->Log();
  EXPECT_LE(waited, 34.0) << agent->Log();
  // The abandoned connection's socket was closed before the new upgrade,
  // without a close frame.
  bool closed_first = false;
  for (const auto& e : r.seen) {
    if (e.Str("ev") == "closed") {
      closed_first = e.Time() <= again->Time();
      EXPECT_EQ(e.Int("code"), -1) << e.line;
    }
  }
  EXPECT_TRUE(closed_first);
  ASSERT_TRUE(agent->WaitForLog("WebSocket connected to", 2)) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  std::string log = WithoutStamps(agent->Log());
  EXPECT_THAT(log, HasSubstr("WebSocket read error: i/o timeout\n"
                             "WebSocket disconnected, reconnecting...\n"
                             "WebSocket connected to " +
                             r.URL() + "/v1/agent/stream\n"));
  EXPECT_EQ(CountOf(log, "WebSocket read error"), 1) << log;
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace quorvik::e2e

// The outbox of `quorvik start` against the independent receiver
// (testdata/cloud/receiver.py on loopback): what waited for the stream
// arrives once and in order, nothing is marked synced that the receiver did
// not read, a crash loses nothing, the drain is paced and leaves the scans
// on time; and the stream's guards: bounded resets, the plain ws://
// warning, and the back-off against a receiver that drops every connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/agent_env.h"
#include "testutil/ws_receiver.h"

namespace quorvik::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Event;
using testutil::Receiver;

constexpr const char* kSecret = "kv-outbox-3c1d77";

// A home whose agent talks to the receiver at `url`; `collectors` says
// which collectors run (all when empty).
void setUpHome(AgentEnv& env, const std::string& url, const std::string& scan_interval,
               const std::string& collectors = "") {
  env.dir().WriteFile("xdg-config/kavrin/secret", kSecret, 0600);
  env.WriteConfig("scan_interval: " + scan_interval + "\n" + collectors +
                  "cloud:\n    api_url: https://api.example.invalid\n    receiver_url: " + url +
                  "\n");
}

constexpr const char* kUsersOnly =
    "collectors:\n    processes: false\n    network: false\n    filesystem: false\n"
    "    cron: false\n    users: true\n";

// A store in monitoring mode (no baselines: detection finds nothing) that
// holds `n` unsent anomalies seed-000000 ... from earlier scans.
void seedMonitoring(AgentEnv& env, int n) {
  env.InitDB();
  std::string out = env.Sql(
      "INSERT INTO state (key, value) VALUES ('mode', 'monitoring'), "
      "('learning_started_at', '2026-03-01T00:00:00Z'), "
      "('learning_completed_at', '2026-03-04T00:00:00Z');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(n - 1) +
      ") INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json, "
      "detected_at) SELECT printf('seed-%06d', i), 'process', 'new_process', 'medium', "
      "'New process: /opt/x' || i, '{\"pid\":' || i || '}', '2026-03-01 14:05:09.5 +0000 UTC' "
      "FROM n;");
  ASSERT_EQ(out, "");
}

std::string seedId(int i) {
  char id[32];
  snprintf(id, sizeof id, "seed-%06d", i);
  return id;
}

// The exact text the agent writes for seeded anomaly i.
std::string seededJson(int i) {
  return "{\"id\":\"" + seedId(i) +
         "\",\"collector\":\"process\",\"anomaly_type\":\"new_process\",\"severity\":\"medium\","
         "\"summary\":\"New process: /opt/x" +
         std::to_string(i) + "\",\"details\":{\"pid\":" + std::to_string(i) +
         "},\"detected_at\":\"2026-03-01T14:05:09.5Z\",\"synced\":false}";
}

struct Message {
  std::string type;
  std::vector<std::string> ids;  // qv_anomalies
  std::string collector;         // qv_baseline
  double t = 0;
  std::string text;
};

Message parse(const Event& e) {
  Message m;
  m.t = e.Time();
  m.text = e.Str("text");
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (p.parse(m.text).get(doc) != simdjson::SUCCESS) return m;
  std::string_view type;
  if (doc["type"].get_string().get(type) == simdjson::SUCCESS) m.type = type;
  simdjson::dom::array list;
  if (doc["data"]["anomalies"].get_array().get(list) == simdjson::SUCCESS) {
    for (auto a : list) {
      std::string_view id;
      if (a["id"].get_string().get(id) == simdjson::SUCCESS) m.ids.emplace_back(id);
    }
  }
  std::string_view c;
  if (doc["data"]["collector"].get_string().get(c) == simdjson::SUCCESS) m.collector = c;
  return m;
}

// Reads messages until `done` says so or `timeout` passes.
std::vector<Message> readUntil(Receiver& r, const std::function<bool(const Message&)>& done,
                               std::chrono::seconds timeout) {
  std::vector<Message> out;
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto e =
        r.Next("msg", std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!e) break;
    out.push_back(parse(*e));
    if (done(out.back())) break;
  }
  return out;
}

int64_t sqlInt(AgentEnv& env, const std::string& sql) {
  std::string v = env.Sql(sql);
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t end = text.find('\n', p);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(p, end - p));
    p = end + 1;
  }
  return out;
}

// Seconds since midnight of a log line's "YYYY/MM/DD HH:MM:SS " stamp.
int stampSeconds(const std::string& line) {
  if (line.size() < 19) return -1;
  return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
         std::stoi(line.substr(17, 2));
}

TEST(CloudOutbox, BacklogGoesOldestFirstInPacedMessagesOf500AndIsMarked) {
  Receiver r;
  AgentEnv env;
  setUpHome(env, r.URL(), "1s", kUsersOnly);
  seedMonitoring(env, 1234);
  auto agent = env.Start();
  std::vector<std::string> ids;
  auto msgs = readUntil(
      r,
      [&](const Message& m) {
        ids.insert(ids.end(), m.ids.begin(), m.ids.end());
        return ids.size() >= 1234;
      },
      60s);
  ASSERT_EQ(msgs.size(), 3u) << agent->Log();
  EXPECT_EQ(msgs[0].ids.size(), 500u);
  EXPECT_EQ(msgs[1].ids.size(), 500u);
  EXPECT_EQ(msgs[2].ids.size(), 234u);
  for (int i = 0; i < 1234; ++i) ASSERT_EQ(ids[i], seedId(i)) << i;
  // The message keeps its shape, to the byte.
  std::string want = "{\"type\":\"qv_anomalies\",\"data\":{\"anomalies\":[";
  for (int i = 1000; i < 1234; ++i) want += (i > 1000 ? "," : "") + seededJson(i);
  EXPECT_EQ(msgs[2].text, want + "]}}\n");
  // At most 10 messages a second. The receiver reports a message before it
  // answers the ping behind it, and the agent waits for that answer and for
  // 100 ms since it started the one before: so two messages on, the
  // receiver's clock has moved 100 ms at least, however loaded the machine.
  EXPECT_GE(msgs[2].t - msgs[0].t, 0.099);
  // Every row marked, and nothing sent again.
  auto deadline = Clock::now() + 10s;
  while (sqlInt(env, "SELECT count(*) FROM anomalies WHERE synced = 0;") != 0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sqlInt(env, "SELECT count(*) FROM anomalies WHERE synced = 1;"), 1234);
  EXPECT_FALSE(r.Next("msg", 2s)) << "sent again";
  EXPECT_EQ(agent->Stop(), 0);
  EXPECT_THAT(agent->Log(), Not(HasSubstr("Cloud sync anomalies")));
}

TEST(CloudOutbox, OutageAcrossScansThenEverythingOnceBaselinesFirst) {
  AgentEnv env;
  int port = 0;
  {
    Receiver first;
    port = first.port;
  }
  // The receiver is down from the start.
  setUpHome(env, "ws://127.0.0.1:" + std::to_string(port), "1s");
  std::filesystem::create_directories(env.dir().Join("newbin"));
  auto agent = env.Start({"--learning-duration", "2s"});
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();

  // Several scans, each finding a new executable of ours.
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    std::string bin = env.dir().Join("newbin/qv-outage-" + std::to_string(i));
    std::filesystem::copy_file("/bin/sleep", bin);
    pid_t pid = fork();
    if (pid == 0) {
      execl(bin.c_str(), bin.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
    ASSERT_TRUE(agent->WaitForLog("New process: " + bin)) << agent->Log();
  }
  int64_t stored = sqlInt(env, "SELECT count(*) FROM anomalies;");
  ASSERT_GE(stored, 3);
  EXPECT_EQ(sqlInt(env, "SELECT count(*) FROM anomalies WHERE synced = 1;"), 0);
  std::string down_ids = env.Sql("SELECT id FROM anomalies ORDER BY rowid;");

  Receiver r("127.0.0.1", "", "", port);
  ASSERT_TRUE(r.Next("open", 60s)) << agent->Log();
  // The five baselines first, in collector order, then the backlog.
  std::vector<std::string> received;
  std::vector<std::string> baselines;
  std::set<std::string> want;
  for (const auto& id : lines(down_ids)) want.insert(id);
  readUntil(
      r,
      [&](const Message& m) {
        if (m.type == "qv_baseline") {
          EXPECT_TRUE(received.empty()) << "baseline after anomalies";
          baselines.push_back(m.collector);
        }
        for (const auto& id : m.ids) {
          received.push_back(id);
          want.erase(id);
        }
        return want.empty();
      },
      60s);
  EXPECT_TRUE(want.empty()) << agent->Log();
  EXPECT_EQ(baselines,
            (std::vector<std::string>{"process", "network", "filesystem", "cron", "users"}));
  // Oldest first: the backlog in the order it was stored.
  auto down = lines(down_ids);
  ASSERT_GE(received.size(), down.size());
  for (size_t i = 0; i < down.size(); ++i) EXPECT_EQ(received[i], down[i]) << i;

  // A few more scans on the live stream, then stop: each anomaly arrived
  // once, each one that arrived is marked, no baseline went twice.
  std::this_thread::sleep_for(3s);
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  EXPECT_EQ(agent->Stop(), 0);
  while (auto e = r.Next("msg", 500ms)) {
    Message m = parse(*e);
    EXPECT_NE(m.type, "qv_baseline");
    received.insert(received.end(), m.ids.begin(), m.ids.end());
  }
  std::set<std::string> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), received.size()) << "an anomaly arrived twice";
  std::string synced = env.Sql("SELECT id FROM anomalies WHERE synced = 1 ORDER BY rowid;");
  std::set<std::string> synced_set;
  for (const auto& id : lines(synced)) synced_set.insert(id);
  for (const auto& id : synced_set) EXPECT_TRUE(unique.count(id)) << id << " marked, not received";
  for (const auto& id : down) EXPECT_TRUE(synced_set.count(id)) << id << " not marked";
  EXPECT_FALSE(env.Sql("SELECT value FROM state WHERE key = 'baselines_sent_at';").empty());
}

TEST(CloudOutbox, KillDuringADrainLosesNothing) {
  Receiver r;
  AgentEnv env;
  setUpHome(env, r.URL(), "1s", kUsersOnly);
  constexpr int kSeeded = 4000;
  seedMonitoring(env, kSeeded);
  std::set<std::string> received;
  auto collect = [&](const Message& m) {
    received.insert(m.ids.begin(), m.ids.end());
    return false;
  };
  {
    auto agent = env.Start();
    int got = 0;
    readUntil(
        r,
        [&](const Message& m) {
          collect(m);
          return ++got == 2;
        },
        30s);
    ASSERT_EQ(got, 2) << agent->Log();
    agent->Signal(SIGKILL);
    EXPECT_EQ(agent->Wait(), -1);
  }
  EXPECT_LT(received.size(), static_cast<size_t>(kSeeded)) << "killed too late to show anything";
  EXPECT_EQ(env.Sql("PRAGMA integrity_check;"), "ok\n");

  auto again = env.Start();
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    if (auto e = r.Next("msg", 500ms)) collect(parse(*e));
    if (received.size() == static_cast<size_t>(kSeeded) &&
        sqlInt(env, "SELECT count(*) FROM anomalies WHERE synced = 0;") == 0) {
      break;
    }
  }
  for (int i = 0; i < kSeeded; ++i) ASSERT_TRUE(received.count(seedId(i))) << i;
  EXPECT_EQ(sqlInt(env, "SELECT count(*) FROM anomalies WHERE synced = 0;"), 0);
  EXPECT_EQ(again->Stop(), 0);
}

TEST(CloudOutbox, ScansStayOnTimeDuringALongDrain) {
  Receiver r;
  AgentEnv env;
  setUpHome(env, r.URL(), "1s", kUsersOnly);
  constexpr int kSeeded = 25000;  // 50 messages, 0.1 s apart at least: 4.9 s of draining
  seedMonitoring(env, kSeeded);
  // Every scan runs `last` once: this one notes how many anomalies were
  // still unsent when the scan ran, so the order of scans and sends is read
  // from the scans themselves, whatever the load on the machine.
  const std::string progress = env.dir().Join("progress");
  env.WriteBin("last", "#!/bin/sh\n/usr/bin/sqlite3 -cmd '.timeout 5000' '" + env.DBPath() +
                           "' 'SELECT count(*) FROM anomalies WHERE synced = 0;' >>'" + progress +
                           "'\nexit 0\n");
  auto agent = env.Start({"-v"});
  size_t got = 0;
  auto msgs = readUntil(
      r,
      [&](const Message& m) {
        got += m.ids.size();
        return got >= kSeeded;
      },
      120s);
  ASSERT_EQ(got, static_cast<size_t>(kSeeded)) << agent->Log();
  ASSERT_EQ(msgs.size(), 50u);
  int before = CountOf(agent->Log(), "[users] snapshot saved");
  ASSERT_TRUE(agent->WaitForLog("[users] snapshot saved", before + 2)) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  // The scans that ran while the drain was under way saw it at as many
  // stages, in order. Sent 0.1 s apart at least, the last message is
  // marked 4.8 s or more after the first, so a drain that kept the pace is
  // seen by four scans a second apart or more; one that did not, or scans
  // held up by it, give fewer.
  const std::string seen = testutil::ReadFileOrEmpty(progress);
  std::vector<int64_t> under_way;
  for (const auto& l : lines(seen)) {
    int64_t unsent = std::stoll(l);
    if (unsent > 0 && unsent < kSeeded) under_way.push_back(unsent);
  }
  EXPECT_TRUE(std::is_sorted(under_way.rbegin(), under_way.rend())) << seen;
  EXPECT_GE(std::set<int64_t>(under_way.begin(), under_way.end()).size(), 4u)
      << seen << agent->Log();
  // One scan a second throughout, by the log's own clock.
  std::vector<int> scans;
  for (const auto& l : lines(agent->Log())) {
    if (l.find("[users] snapshot saved") != std::string::npos) scans.push_back(stampSeconds(l));
  }
  ASSERT_GE(scans.size(), 6u) << agent->Log();
  for (size_t i = 1; i < scans.size(); ++i) {
    int gap = (scans[i] - scans[i - 1] + 86400) % 86400;
    EXPECT_LE(gap, 2) << "scan " << i << " late\n" << agent->Log();
  }
}

TEST(CloudOutbox, FrozenReceiverGetsNothingMarkedThatItDidNotRead) {
  Receiver r;
  AgentEnv env;
  setUpHome(env, r.URL(), "1s", kUsersOnly);
  constexpr int kSeeded = 5000;
  seedMonitoring(env, kSeeded);
  auto agent = env.Start();
  std::set<std::string> read;
  auto first = r.Next("msg", 30s);
  ASSERT_TRUE(first) << agent->Log();
  for (const auto& id : parse(*first).ids) read.insert(id);
  r.Signal(SIGSTOP);
  // The agent may still write into the socket; it must not mark what the
  // frozen receiver never read.
  std::this_thread::sleep_for(3s);
  std::string synced = env.Sql("SELECT id FROM anomalies WHERE synced = 1;");
  while (auto e = r.Next("msg", 200ms)) {
    for (const auto& id : parse(*e).ids) read.insert(id);
  }
  int marked = 0;
  for (const auto& id : lines(synced)) {
    ++marked;
    EXPECT_TRUE(read.count(id)) << id << " marked but never read";
  }
  EXPECT_LT(marked, kSeeded);
  r.Signal(SIGCONT);
  auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    if (auto e = r.Next("msg", 500ms)) {
      for (const auto& id : parse(*e).ids) read.insert(id);
    }
    if (read.size() == static_cast<size_t>(kSeeded) &&
        sqlInt(env, "SELECT count(*) FROM anomalies WHERE synced = 0;") == 0) {
      break;
    }
  }
  EXPECT_EQ(read.size(), static_cast<size_t>(kSeeded)) << agent->Log();
  EXPECT_EQ(sqlInt(env, "SELECT count(*) FROM anomalies WHERE synced = 0;"), 0);
  EXPECT_EQ(agent->Stop(), 0);
}

TEST(CloudOutbox, TenResetsInARowCarryOutOne) {
  Receiver r;
  AgentEnv env;
  setUpHome(env, r.URL(), "1s", kUsersOnly);
  seedMonitoring(env, 1);
  auto agent = env.Start();
  ASSERT_TRUE(r.Next("open", 30s)) << agent->Log();
  for (int i = 0; i < 10; ++i) {
    r.Command(R"({"cmd":"send","text":"{\"type\":\"qv_baseline_reset\"}"})");
  }
  ASSERT_TRUE(agent->WaitForLog("Ignored baseline reset: last one at ", 9)) << agent->Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(agent->Stop(), 0);
  std::string log = agent->Log();
  std::string at = env.Sql("SELECT value FROM state WHERE key = 'cloud_reset_at';");
  ASSERT_FALSE(at.empty());
  at.pop_back();
  EXPECT_EQ(CountOf(log, "Baseline reset — restarted learning mode\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "Ignored baseline reset: last one at " + at + "\n"), 9) << log;
  EXPECT_EQ(env.Sql("SELECT value FROM state WHERE key = 'mode';"), "learning\n");
  // Plain ws://: said once, at the connect.
  EXPECT_EQ(CountOf(log,
                    "Warning: the cloud stream is not encrypted (ws://): anyone on the "
                    "network path can read it and forge baseline reset orders; use a "
                    "wss:// receiver URL\n"),
            1)
      << log;
}

// About 60 seconds: a receiver that drops every connection right after the
// upgrade gets the doubling waits, not a connection a second.
TEST(CloudOutbox, ReceiverDroppingEveryConnectionGetsTheBackoff) {
  Receiver r;
  r.Command(R"({"cmd":"drop"})");
  AgentEnv env;
  setUpHome(env, r.URL(), "10s", kUsersOnly);
  auto agent = env.Start();
  auto first = r.Next("request", 30s);
  ASSERT_TRUE(first) << agent->Log();
  std::vector<double> t = {first->Time()};
  while (auto e = r.Next("request", std::chrono::milliseconds(static_cast<int>(
                                        (first->Time() + 60 - t.back()) * 1000)))) {
    if (e->Time() - first->Time() > 60) break;
    t.push_back(e->Time());
  }
  EXPECT_EQ(agent->Stop(), 0);
  // Attempts at 0, 1, 3, 7, 15 and 31 s; the next would be at 63 s.
  ASSERT_EQ(t.size(), 6u) << agent->Log();
  const double want[] = {1, 2, 4, 8, 16};
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    double gap = t[i + 1] - t[i];
    EXPECT_GE(gap, want[i] * 0.95) << i;
    EXPECT_LT(gap, want[i] + 1.0) << i;
  }
}

}  // namespace
}  // namespace quorvik::e2e

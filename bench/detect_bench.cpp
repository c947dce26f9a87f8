// The detector's repeat check and per-scan bound under a flood of new
// items: one users snapshot holding 20,000 new SSH keys for one account,
// checked against a store that already holds 1,000, 10,000 or 100,000
// anomalies detected within the last hour (same collector and type, other
// summaries, so only the summary tells them apart).
//
// One round times Detector::Check over the whole snapshot: 20,000 repeat
// checks, 1,000 saves (the per-scan bound) and the count of the rest. Before
// each round the anomalies the previous round stored are deleted (not
// timed), so every round does the same work. Rounds interleave the three
// sizes; the figures are medians.
//
// Figures (lines starting with "figure ", for bench/run-all):
//  - Check with 100,000 stored against the limit of 1 s;
//  - the cost per candidate with 100,000 stored against the same with 1,000
//    stored (flat: ratio near 1).
//
// Run: detect_bench [rounds]   (default 5). Builds its databases under
// $TMPDIR and removes them at the end.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "collector/records.h"
#include "detector/detector.h"
#include "storage/sqlite.h"
#include "storage/timetext.h"
#include "util/timeutil.h"

namespace {

using quorvik::bench::Clock;
using quorvik::bench::Median;
using quorvik::bench::PrintFigure;
using quorvik::bench::SinceUs;
using quorvik::storage::Store;

constexpr int kNewKeys = 20000;
const int kStoredSizes[] = {1000, 10000, 100000};

std::string hex16(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", i);
  return buf;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "bench: %s: %s\n", sql.substr(0, 60).c_str(), err ? err : "?");
    std::exit(1);
  }
}

struct Db {
  std::string path;
  std::unique_ptr<Store> store;
  sqlite3* raw = nullptr;

  Db(const std::string& dir, int stored) : path(dir + "/q" + std::to_string(stored) + ".db") {
    auto opened = Store::Open(path);
    if (!opened) {
      std::fprintf(stderr, "bench: open: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    store = std::move(opened).value();
    quorvik::storage::Baseline b;
    b.collector = "users";
    b.data = R"({"accounts":{"root":true},"ssh_keys":{},"login_sources":{}})";
    b.first_seen = b.last_updated = quorvik::util::Now();
    if (!store->Baselines().Save(b)) std::exit(1);
    sqlite3_open(path.c_str(), &raw);
    sqlite3_busy_timeout(raw, 5000);
    // Anomalies of the last half hour, as the detector writes them: same
    // collector and type as the candidates, other summaries.
    quorvik::util::Time now = quorvik::util::Now();
    exec(raw, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, "
                       "details_json, detected_at) VALUES (?, 'users', 'new_ssh_key', "
                       "'critical', ?, '{}', ?)",
                       -1, &st, nullptr);
    for (int i = 0; i < stored; ++i) {
      std::string id = "stored-" + std::to_string(i);
      std::string summary = "New SSH key for other: ssh-ed25519 " + hex16(i);
      std::string when = quorvik::storage::FormatStoredTime(
          quorvik::util::Add(now, -(i % 1800) * quorvik::util::kSecond));
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, summary.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, when.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(raw, "COMMIT");
  }
  ~Db() { sqlite3_close(raw); }

  // Forgets what the last round stored.
  void reset() { exec(raw, "DELETE FROM anomalies WHERE id NOT LIKE 'stored-%'"); }
};

std::string floodSnapshot() {
  quorvik::collector::UsersSnapshot s;
  s.accounts.push_back({"root", 0, 0, "/root", "/bin/bash"});
  auto& keys = s.ssh_keys["root"];
  for (int i = 0; i < kNewKeys; ++i) {
    keys.push_back({hex16(i) + "0123456789abcdef", "ssh-ed25519", "key" + std::to_string(i)});
  }
  return quorvik::collector::ToJson(quorvik::collector::SnapshotRecord(s));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvik-detect-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  const std::string snapshot = floodSnapshot();

  std::map<int, std::unique_ptr<Db>> dbs;
  for (int n : kStoredSizes) dbs[n] = std::make_unique<Db>(dir, n);
  std::map<int, std::vector<double>> us;
  for (int r = 0; r < rounds; ++r) {
    for (int n : kStoredSizes) {
      Db& db = *dbs[n];
      db.reset();
      quorvik::detector::Detector d(*db.store);
      auto t0 = Clock::now();
      auto got = d.Check("users", snapshot);
      double t = SinceUs(t0);
      if (!got || got->findings.size() != quorvik::detector::kMaxFindingsPerCall ||
          got->held_back != kNewKeys - quorvik::detector::kMaxFindingsPerCall) {
        std::fprintf(stderr, "bench: unexpected result with %d stored\n", n);
        return 1;
      }
      us[n].push_back(t);
    }
  }
  for (int n : kStoredSizes) {
    std::printf("Check, %d new keys, %7d stored: median %8.1f ms, %6.2f us per candidate\n",
                kNewKeys, n, Median(us[n]) / 1e3, Median(us[n]) / kNewKeys);
  }
  PrintFigure("Check 20,000 new, 100,000 stored", Median(us[100000]) / 1e3, "ms", "limit", 1000.0,
              "<= 1.0");
  PrintFigure("per candidate, 100,000 vs 1,000", Median(us[100000]) / kNewKeys, "us",
              "1,000 stored", Median(us[1000]) / kNewKeys, "~ 1.0");
  dbs.clear();
  std::filesystem::remove_all(dir);
  return 0;
}

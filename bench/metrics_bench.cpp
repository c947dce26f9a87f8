// What writing the metrics file adds to a scan, as a share of the scan's
// own CPU time. Each measured scan is a whole scan of this host (all five
// collectors, detection, a real SQLite file) followed by the metrics step
// the agent runs after it: the store reads it makes (learning start, anomaly
// count), rendering, and the atomic replacement of quorvik.prom. The two
// are timed one after the other in every scan, so load on the machine
// falls on both alike; CPU time is the process's and its waited-for
// children's (the scan runs `last` and `systemctl`).
//
// The anomaly count reads the whole anomalies table, so the store is
// seeded with 10,000 and with 100,000 stored anomalies.
//
// Usage: metrics_bench [rounds=7] [scans per round=8] [textfile dir]
// The metrics file goes beside the store under /tmp unless a directory is
// given (the file system matters: replacing a file costs more CPU on ext4
// than on tmpfs). Prints the median per-scan figures over the rounds and
// the worst round.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/cycle.h"
#include "agent/metrics.h"
#include "agent/state.h"
#include "baseline/engine.h"
#include "bench_util.h"
#include "config/config.h"
#include "detector/detector.h"
#include "registry/registry.h"
#include "storage/sqlite.h"
#include "util/context.h"
#include "util/timeutil.h"

namespace {

using namespace quorvik;
using bench::Die;
using bench::Median;
using bench::PrintFigure;

// CPU time of this process and of its children that have been waited for, us.
double cpuUs() {
  double us = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    getrusage(who, &ru);
    us += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  return us;
}

// `n` stored anomalies of a realistic size, written in one transaction
// beside the store's own connection.
void seedAnomalies(const std::string& db_path, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) Die("open " + db_path);
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(n) +
      " - 1) INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, "
      "details_json, detected_at) SELECT printf('%08x-0000-4000-8000-%012x', i, i), "
      "'process', 'new_process', 'medium', 'New process: /opt/vendor/bin/tool-' || i, "
      "'{\"binary_path\":\"/opt/vendor/bin/tool-' || i || '\",\"pid\":' || (1000 + i % 30000) "
      "|| ',\"ppid\":1}', '2026-03-05 10:00:00.123456 +0000 UTC' FROM n;";
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "bench: seed anomalies: %s\n", err != nullptr ? err : "?");
    std::exit(1);
  }
  sqlite3_close(db);
}

// The agent's metrics step after a scan, as it runs it: the values from
// the scan's counts, the two store reads, render and replace the file.
// Both store reads are made whatever the mode (the agent skips the
// learning start when monitoring), so the figure errs on the high side.
// Returns the CPU time of the anomaly count alone, us.
double metricsStep(storage::Store& store, agent::AgentState& state, agent::MetricsFile& file) {
  agent::MetricsValues v;
  v.version = "0.1.0";
  {
    std::lock_guard<std::mutex> lock(state.scan_mu);
    v.mode = state.mode;
    v.scan_duration_seconds = state.stats.collect_seconds;
    v.collector_errors_total = state.stats.collection_errors;
    v.anomalies_total = state.stats.anomalies;
  }
  util::Time now = util::Now();
  v.last_scan_timestamp_seconds = static_cast<double>(now.unix_sec) + now.nsec / 1e9;
  Result<std::optional<util::Time>> started = store.State().LearningStartedAt();
  if (started && *started) {
    v.learning_remaining_seconds = static_cast<double>(util::Sub(now, **started)) / util::kSecond;
  }
  double t0 = cpuUs();
  if (Result<int64_t> n = store.Anomalies().Count(); n) v.anomalies_stored = *n;
  double count_us = cpuUs() - t0;
  v.outbox_pending = 0;
  v.exec_events_lost_total = 0;
  file.Update(v);
  return count_us;
}

struct Round {
  double scan_us = 0;     // per scan
  double metrics_us = 0;  // per scan
  double count_us = 0;    // per scan, the part of metrics_us that counts the stored anomalies
};

void run(int stored, int rounds, int scans, const char* textfile_dir) {
  char tmpl[] = "/tmp/quorvik-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string db_path = dir + "/quorvik.db";
  std::filesystem::create_directory(dir + "/textfile");
  auto store = std::move(storage::Store::Open(db_path).value());
  if (!store->Anomalies().Count()) Die("create the store");
  seedAnomalies(db_path, stored);

  config::Config cfg = config::Default();
  agent::CollectorList collectors = registry::BuildCollectors(cfg);
  auto engine = registry::NewEngine(*store);
  auto detector = registry::NewDetector(*store);
  auto ctx = util::Context::Background();
  // A baseline learned from a few scans of this same host.
  agent::AgentState learning;
  learning.mode = "learning";
  for (int i = 0; i < 3; ++i) {
    agent::runCycle(*ctx, *store, collectors, engine, detector, cfg, &learning, nullptr, false);
  }
  (void)engine.ComputeBaselines(collectors);
  agent::AgentState state;
  state.mode = "monitoring";
  agent::MetricsFile file(textfile_dir != nullptr ? textfile_dir : dir + "/textfile");

  auto scanThenMetrics = [&](Round* r) {
    double t0 = cpuUs();
    agent::runCycle(*ctx, *store, collectors, engine, detector, cfg, &state, nullptr, false);
    double t1 = cpuUs();
    double count_us = metricsStep(*store, state, file);
    double t2 = cpuUs();
    r->count_us += count_us;
    r->scan_us += t1 - t0;
    r->metrics_us += t2 - t1;
  };
  Round warm;
  scanThenMetrics(&warm);

  std::vector<double> scan_us, metrics_us, count_us, share;
  for (int r = 0; r < rounds; ++r) {
    Round round;
    for (int s = 0; s < scans; ++s) scanThenMetrics(&round);
    scan_us.push_back(round.scan_us / scans);
    metrics_us.push_back(round.metrics_us / scans);
    count_us.push_back(round.count_us / scans);
    share.push_back(round.metrics_us / round.scan_us);
    std::printf(
        "round %d @%d stored: scan %.0f us, metrics %.1f us (count %.1f us), share %.3f%%\n", r + 1,
        stored, scan_us.back(), metrics_us.back(), count_us.back(), 100 * share.back());
  }
  double worst = *std::max_element(share.begin(), share.end());
  std::printf(
      "median @%d stored: scan %.0f us, metrics %.1f us (count %.1f us); worst round share "
      "%.3f%%\n",
      stored, Median(scan_us), Median(metrics_us), Median(count_us), 100 * worst);
  PrintFigure("metrics step per scan @" + std::to_string(stored), Median(share) * 100, "%", "limit",
              1.0, "<= 1.0");
  (void)store->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  int scans = argc > 2 ? atoi(argv[2]) : 8;
  if (rounds < 1 || scans < 1) {
    std::fprintf(stderr, "usage: metrics_bench [rounds=7] [scans per round=8] [textfile dir]\n");
    return 2;
  }
  char load[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(load, sizeof load, f) == nullptr) load[0] = 0;
    std::fclose(f);
  }
  std::printf("== load before the run: %s", load);
  for (int stored : {10000, 100000}) run(stored, rounds, scans, argc > 3 ? argv[3] : nullptr);
  return 0;
}

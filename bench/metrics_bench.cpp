// The cost of the metrics step after a scan: the two store reads it makes
// (anomaly count, learning start), rendering and the atomic replacement of
// quorvik.prom, on a store holding 10,000 anomalies. Compare with
// BM_ScanMonitoring of scan_bench (the scan it follows).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/metrics.h"
#include "storage/sqlite.h"
#include "util/timeutil.h"

namespace {

using namespace quorvik;

void BM_MetricsStep(benchmark::State& st) {
  char tmpl[] = "/tmp/quorvik-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto store = std::move(storage::Store::Open(dir + "/quorvik.db").value());
  for (int i = 0; i < 10000; ++i) {
    storage::Anomaly a;
    a.id = "id-" + std::to_string(i);
    a.collector = i % 2 ? "process" : "network";
    a.type = i % 2 ? "new_process" : "new_outbound_dest";
    a.severity = "medium";
    a.summary = "New process: /tmp/x" + std::to_string(i);
    a.details = "{}";
    a.detected_at = util::Now();
    (void)store->SaveAnomaly(a);
  }
  agent::MetricsFile file(dir);
  agent::MetricsValues v;
  v.version = "0.1.0";
  v.mode = "monitoring";
  for (const char* c : {"process", "network", "filesystem", "cron", "users"}) {
    v.scan_duration_seconds.emplace_back(c, 0.004);
    v.collector_errors_total[c] = 0;
  }
  for (int i = 0; i < 20; ++i) {
    v.anomalies_total[{"process", "type_" + std::to_string(i), "medium"}] = 1;
  }
  for (auto _ : st) {
    auto started = store->GetState("learning_started_at");
    benchmark::DoNotOptimize(started);
    auto n = store->GetAnomalyCount();
    if (n) v.anomalies_stored = *n;
    v.last_scan_timestamp_seconds = static_cast<double>(util::Now().unix_sec);
    file.Update(v);
  }
  (void)store->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_MetricsStep)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

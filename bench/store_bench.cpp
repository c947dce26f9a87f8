// Reading a collector's snapshots back out of the store at the size that
// three days of learning leave behind: 4,320 process snapshots of ~75 KB,
// interleaved with four small snapshots per scan for the other collectors.
//
//  - ForEachSnapshot (the baseline engine's streaming read) and GetSnapshots
//    (the whole list in memory), against the floor of the bare SQLite C loop
//    over the same query, and against ordering by collected_at instead of id.
//  - GetLatestSnapshot (the detector's read), against the same two.
//
// Run: store_bench [--benchmark_min_time=...]. The database is built once
// under $TMPDIR and removed at the end; "rss_mb" is the peak resident size of
// the process so far (the in-memory read runs last for that reason).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/sqlite.h"

namespace {

using quorvik::Status;
using quorvik::storage::Snapshot;
using quorvik::storage::Store;

constexpr int kScans = 4320;

// A process snapshot of about 75 KB: ~330 entries of realistic width.
std::string processJson(int scan) {
  std::string out = "{\"processes\":[";
  for (int i = 0; i < 331; ++i) {
    if (i > 0) out += ',';
    out += "{\"pid\":" + std::to_string(1000 + i + scan % 7) + ",\"ppid\":1,\"name\":\"worker-" +
           std::to_string(i) + "\",\"binary_path\":\"/usr/lib/example/bin/service-daemon-" +
           std::to_string(i % 40) +
           "\",\"cmdline\":\"/usr/lib/example/bin/service-daemon --config "
           "/etc/example/service.conf --workers 4 --log-level info\",\"user\":\"www-data\"}";
  }
  out += "],\"collected_at\":\"2026-03-01T14:05:09Z\"}";
  return out;
}

struct Fixture {
  std::string dir;
  std::string path;
  std::unique_ptr<Store> store;
  size_t row_bytes = 0;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvik-store-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    path = dir + "/quorvik.db";
    auto opened = Store::Open(path);
    if (!opened.has_value()) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    store = std::move(opened).value();
    fill();
  }
  ~Fixture() {
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }

  // Bulk load through a connection of its own in one transaction: the store
  // commits per row, which would take minutes and measures nothing here.
  void fill() {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO snapshots (collector, data_json) VALUES (?, ?)", -1, &st,
                       nullptr);
    const std::string small(1024, ' ');
    auto insert = [&](const char* collector, const std::string& data) {
      sqlite3_bind_text(st, 1, collector, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    };
    for (int scan = 0; scan < kScans; ++scan) {
      std::string p = processJson(scan);
      row_bytes = p.size();
      insert("process", p);
      for (const char* c : {"network", "filesystem", "cron", "users"}) insert(c, small);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void reportRss(benchmark::State& state) {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The bare C loop over a query: step and touch each row's text, no copies.
int64_t rawWalk(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "process", -1, SQLITE_STATIC);
  int64_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    sqlite3_column_text(st, 2);
    bytes += sqlite3_column_bytes(st, 2);
    sqlite3_column_text(st, 3);
  }
  sqlite3_finalize(st);
  return bytes;
}

constexpr const char* kById =
    "SELECT id, collector, data_json, collected_at FROM snapshots WHERE collector = ? ORDER BY id";
constexpr const char* kByTime =
    "SELECT id, collector, data_json, collected_at FROM snapshots WHERE collector = ? "
    "ORDER BY collected_at";
constexpr const char* kLatestById =
    "SELECT id, collector, data_json, collected_at FROM snapshots WHERE collector = ? "
    "ORDER BY id DESC LIMIT 1";
constexpr const char* kLatestByTime =
    "SELECT id, collector, data_json, collected_at FROM snapshots WHERE collector = ? "
    "ORDER BY collected_at DESC LIMIT 1";

void BM_ForEachSnapshot(benchmark::State& state) {
  Store& store = *fixture().store;
  int64_t bytes = 0, rows = 0;
  for (auto _ : state) {
    Status s = store.ForEachSnapshot("process", [&](const Snapshot& snap) {
      bytes += static_cast<int64_t>(snap.data.size());
      ++rows;
      return Status::Ok();
    });
    if (!s.ok()) state.SkipWithError(s.message().c_str());
  }
  state.SetBytesProcessed(bytes);
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
  reportRss(state);
}

void BM_RawWalkById(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(fixture().path.c_str(), &db);
  int64_t bytes = 0;
  for (auto _ : state) bytes += rawWalk(db, kById);
  state.SetBytesProcessed(bytes);
  sqlite3_close(db);
  reportRss(state);
}

void BM_RawWalkByCollectedAt(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(fixture().path.c_str(), &db);
  int64_t bytes = 0;
  for (auto _ : state) bytes += rawWalk(db, kByTime);
  state.SetBytesProcessed(bytes);
  sqlite3_close(db);
  reportRss(state);
}

void BM_GetLatestSnapshot(benchmark::State& state) {
  Store& store = *fixture().store;
  for (auto _ : state) {
    auto latest = store.GetLatestSnapshot("process");
    if (!latest.has_value() || !latest->has_value()) state.SkipWithError("no latest row");
    benchmark::DoNotOptimize(latest);
  }
  reportRss(state);
}

void BM_RawLatestById(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(fixture().path.c_str(), &db);
  for (auto _ : state) benchmark::DoNotOptimize(rawWalk(db, kLatestById));
  sqlite3_close(db);
}

void BM_RawLatestByCollectedAt(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(fixture().path.c_str(), &db);
  for (auto _ : state) benchmark::DoNotOptimize(rawWalk(db, kLatestByTime));
  sqlite3_close(db);
}

void BM_GetSnapshots(benchmark::State& state) {
  Store& store = *fixture().store;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto list = store.GetSnapshots("process");
    if (!list.has_value()) {
      state.SkipWithError(list.error().message().c_str());
      break;
    }
    for (const Snapshot& s : list.value()) bytes += static_cast<int64_t>(s.data.size());
  }
  state.SetBytesProcessed(bytes);
  reportRss(state);
}

BENCHMARK(BM_RawWalkById)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForEachSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLatestById)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetLatestSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLatestByCollectedAt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWalkByCollectedAt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSnapshots)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "building %d scans (process rows of %zu bytes)...\n", kScans,
               fixture().row_bytes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &fixture();
  return 0;
}

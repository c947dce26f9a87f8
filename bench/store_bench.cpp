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
//
// store_bench --figures prints instead the store's figures against their
// references (lines starting with "figure ", for bench/run-all):
//  - GetLatestSnapshot, and the same after the table has grown fourfold;
//  - ForEachSnapshot against the sqlite3 command-line tool selecting the same
//    column in the same order, timed as a whole command;
//  - SaveSnapshot of one scan's five snapshots, each committing by itself.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "realistic_snapshots.h"
#include "storage/sqlite.h"

namespace {

using quorvik::Status;
using quorvik::storage::Snapshot;
using quorvik::storage::Store;

constexpr int kScans = 4320;
const char* const kCollectors[] = {"process", "network", "filesystem", "cron", "users"};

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
  void fill(int first_scan = 0, int scans = kScans) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // No sync for the bulk load: a crash here only loses a benchmark file.
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO snapshots (collector, data_json) VALUES (?, ?)", -1, &st,
                       nullptr);
    auto insert = [&](const char* collector, const std::string& data) {
      sqlite3_bind_text(st, 1, collector, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    };
    for (int scan = first_scan; scan < first_scan + scans; ++scan) {
      for (const char* c : kCollectors) {
        std::string data = quorvik::benchdata::snapshotJson(c, scan);
        if (c == kCollectors[0]) row_bytes = data.size();
        insert(c, data);
      }
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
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
    Status s = store.Snapshots().ForEach("process", [&](const Snapshot& snap) {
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
    auto latest = store.Snapshots().GetLatest("process");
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
    auto list = store.Snapshots().GetAll("process");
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

// The median time of one GetLatestSnapshot over many calls.
double latestUs(Store& store) {
  std::vector<double> v;
  for (int i = 0; i < 400; ++i) {
    auto t0 = quorvik::bench::Clock::now();
    auto latest = store.Snapshots().GetLatest("process");
    v.push_back(quorvik::bench::SinceUs(t0));
    if (!latest.has_value() || !latest->has_value()) quorvik::bench::Die("no latest row");
  }
  return quorvik::bench::Median(v);
}

int figures() {
  using quorvik::bench::Clock;
  using quorvik::bench::Median;
  using quorvik::bench::PrintFigure;
  using quorvik::bench::SinceUs;
  Fixture& f = fixture();
  Store& store = *f.store;

  // Streaming read against the command-line tool, interleaved.
  const std::string sql = "SELECT data_json FROM snapshots WHERE collector='process' ORDER BY id";
  std::vector<double> ours, cli;
  for (int r = 0; r < 6; ++r) {
    int64_t rows = 0;
    auto t0 = Clock::now();
    Status s = store.Snapshots().ForEach("process", [&](const Snapshot& snap) {
      benchmark::DoNotOptimize(snap.data.data());
      ++rows;
      return Status::Ok();
    });
    double us = SinceUs(t0);
    if (!s.ok() || rows != kScans) quorvik::bench::Die("ForEachSnapshot: " + s.message());
    if (r > 0) ours.push_back(us);  // the first round only warms the page cache
    double c = quorvik::bench::RunCommand({"sqlite3", f.path, sql}, nullptr);
    if (r > 0) cli.push_back(c);
  }
  PrintFigure("ForEachSnapshot (4,320 process rows)", Median(ours) / 1e3, "ms", "sqlite3 CLI",
              Median(cli) / 1e3, "<= 1.3");

  const double latest = latestUs(store);
  PrintFigure("GetLatestSnapshot", latest / 1e3, "ms", "limit", 0.1, "< 1.0");

  // One scan's five snapshots, each SaveSnapshot committing by itself.
  std::vector<std::string> scan;
  for (const char* c : kCollectors) scan.push_back(quorvik::benchdata::snapshotJson(c, kScans));
  std::vector<double> inserts;
  for (int r = 0; r < 40; ++r) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < scan.size(); ++i) {
      if (Status s = store.Snapshots().Save(kCollectors[i], scan[i]); !s.ok()) {
        quorvik::bench::Die("SaveSnapshot: " + s.message());
      }
    }
    inserts.push_back(SinceUs(t0));
  }
  PrintFigure("SaveSnapshot x5 (one scan)", Median(inserts) / 1e3, "ms", "limit", 5.0, "< 1.0");

  std::fprintf(stderr, "growing the table to %d scans...\n", 4 * kScans);
  f.fill(kScans + 40, 3 * kScans);
  (void)latestUs(store);  // brings the new end of the table into the cache
  const double latest4 = latestUs(store);
  PrintFigure("GetLatestSnapshot, table x4", latest4 / 1e3, "ms", "GetLatestSnapshot x1",
              latest / 1e3, "~1.0");
  PrintFigure("GetLatestSnapshot, table x4", latest4 / 1e3, "ms", "limit", 0.1, "< 1.0");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--figures") {
    std::fprintf(stderr, "building %d scans...\n", kScans);
    std::fprintf(stderr, "process rows of %zu bytes\n", fixture().row_bytes);
    int rc = figures();
    delete &fixture();
    return rc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "building %d scans (process rows of %zu bytes)...\n", kScans,
               fixture().row_bytes);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &fixture();
  return 0;
}

// Baseline engine and detector under a realistic load.
//
//  1. Folding 4,320 process snapshots (~300 processes, ~75 KB each, three
//     days at one scan a minute) against the floor of merely streaming the
//     same rows out of the store and parsing them with simdjson.
//  2. Peak resident memory of a fresh process that computes all five
//     baselines over 4,320 rows per collector, and over four times as many.
//  3. One Detect per collector with 5,760 snapshots stored.
//
// Run: engine_bench --benchmark_enable_random_interleaving=true (so the
// repetitions of the fold and of its floor alternate and share the host's
// noise). The databases are built under $TMPDIR and removed at the end
// (kept when QUORVIK_BENCH_KEEP is set). The summary at the end gives the
// figures as ratios, from the fastest repetition of each.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "baseline/engine.h"
#include "collector/records.h"
#include "detector/detector.h"
#include "realistic_snapshots.h"
#include "registry/registry.h"
#include "storage/sqlite.h"

namespace {

using namespace quorvik;

constexpr int kLearningRows = 4320;
constexpr int kMonitoringRows = 5760;
const char* const kCollectors[] = {"process", "network", "filesystem", "cron", "users"};

using benchdata::snapshotJson;

void check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.message().c_str());
    std::exit(1);
  }
}

std::unique_ptr<storage::Store> open(const std::string& path) {
  auto st = storage::Store::Open(path);
  check(st.status(), "open");
  return std::move(*st);
}

// Appends rows [from, to) of each collector. The schema comes from the
// store; the rows go in through a connection of their own in one
// transaction, since a commit per row would make building the larger
// databases take many minutes. The store's own insert leaves the collection
// time to the column default, and so does this one.
void addRows(const std::string& path, const std::vector<std::string>& collectors, int from,
             int to) {
  check(open(path)->Close(), "create");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) check(Status::Error("sqlite open"), "raw");
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO snapshots (collector, data_json) VALUES (?, ?)", -1, &st,
                     nullptr);
  for (const auto& c : collectors) {
    for (int i = from; i < to; ++i) {
      std::string data = snapshotJson(c, i);
      sqlite3_bind_text(st, 1, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) check(Status::Error(sqlite3_errmsg(db)), "insert");
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    check(Status::Error(sqlite3_errmsg(db)), "commit");
  }
  sqlite3_close(db);
}

// ---- shared fixtures ----

std::string g_dir;
std::string g_fold_db;    // 4,320 process rows
std::string g_detect_db;  // 5,760 rows per collector, baselines from the first 4,320

// The floor: every row streamed out of the store and parsed, nothing built.
// Rows are copied into one reused padded buffer, as the fold does, so the
// comparison is of the folding alone.
void BM_StreamAndParse(benchmark::State& state) {
  auto store = open(g_fold_db);
  simdjson::dom::parser parser;
  std::string padded;
  auto parse = [&](const storage::Snapshot& s) {
    padded.reserve(s.data.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(s.data);
    simdjson::dom::element root;
    if (parser.parse(padded.data(), padded.size(), false).get(root) != simdjson::SUCCESS) {
      return Status::Error("parse");
    }
    benchmark::DoNotOptimize(root);
    return Status();
  };
  for (auto _ : state) check(store->Snapshots().ForEach("process", parse), "stream");
}
BENCHMARK(BM_StreamAndParse)->Unit(benchmark::kMillisecond)->MinTime(2)->Repetitions(5);

void BM_FoldProcess(benchmark::State& state) {
  auto store = open(g_fold_db);
  baseline::Engine engine = registry::NewEngine(*store);
  for (auto _ : state) check(engine.computeBaseline("process"), "compute");
}
BENCHMARK(BM_FoldProcess)->Unit(benchmark::kMillisecond)->MinTime(2)->Repetitions(5);

void BM_Detect(benchmark::State& state, const char* collector) {
  auto store = open(g_detect_db);
  detector::Detector d(*store);
  for (auto _ : state) {
    auto got = d.Detect(collector);
    check(got.status(), "detect");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK_CAPTURE(BM_Detect, process, "process")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detect, network, "network")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detect, filesystem, "filesystem")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detect, cron, "cron")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Detect, users, "users")->Unit(benchmark::kMillisecond);

// Keeps the mean real and CPU time (ms) of every benchmark for the summary.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      // With repetitions the fastest run counts: on a busy host it is the
      // one least disturbed by other work.
      keepMin(&ms, r.benchmark_name(), r.GetAdjustedRealTime());
      keepMin(&cpu_ms, r.benchmark_name(), r.GetAdjustedCPUTime());
    }
  }
  // The time of the first benchmark whose name starts with `prefix`.
  double Find(const std::string& prefix, bool cpu = false) const {
    for (const auto& [name, t] : cpu ? cpu_ms : ms) {
      if (name.rfind(prefix, 0) == 0) return t;
    }
    return 0;
  }
  std::map<std::string, double> ms;
  std::map<std::string, double> cpu_ms;

 private:
  static void keepMin(std::map<std::string, double>* m, const std::string& name, double t) {
    auto [it, inserted] = m->emplace(name, t);
    if (!inserted && t < it->second) it->second = t;
  }
};

// ---- memory: a fresh process computes the baselines ----

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Computes the baselines (all five, or the one named) and prints the peak.
int computeChild(const std::string& db, const char* only) {
  auto store = open(db);
  std::vector<std::string> names(std::begin(kCollectors), std::end(kCollectors));
  if (only != nullptr) names = {only};
  check(registry::NewEngine(*store).ComputeBaselines(names), "compute");
  check(store->Close(), "close");
  std::printf("%ld\n", peakKiB());
  return 0;
}

// Runs this program with --compute-child and returns the child's peak KiB.
long measureChild(const std::string& db) {
  std::string out = g_dir + "/peak.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(2);
    execl("/proc/self/exe", "engine_bench", "--compute-child", db.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(out);
  long kib = -1;
  in >> kib;
  return kib;
}

double avgRowBytes(const std::string& collector, int n) {
  double total = 0;
  for (int i = 0; i < n; ++i) total += static_cast<double>(snapshotJson(collector, i).size());
  return total / n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--compute-child") {
    return computeChild(argv[2], argc > 3 ? argv[3] : nullptr);
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/quorvik-engine-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return 1;
  g_dir = templ;
  std::vector<std::string> all(std::begin(kCollectors), std::end(kCollectors));

  std::fprintf(stderr, "average process row: %.0f bytes\n", avgRowBytes("process", 50));
  std::fprintf(stderr, "building databases in %s ...\n", g_dir.c_str());
  g_fold_db = g_dir + "/fold.db";
  addRows(g_fold_db, {"process"}, 0, kLearningRows);
  g_detect_db = g_dir + "/detect.db";
  addRows(g_detect_db, all, 0, kLearningRows);
  check(registry::NewEngine(*open(g_detect_db)).ComputeBaselines(all), "compute");
  addRows(g_detect_db, all, kLearningRows, kMonitoringRows);
  std::string mem1 = g_dir + "/mem1.db", mem4 = g_dir + "/mem4.db";
  addRows(mem1, all, 0, kLearningRows);
  addRows(mem4, all, 0, 4 * kLearningRows);

  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  long peak1 = measureChild(mem1);
  long peak4 = measureChild(mem4);

  double stream = reporter.Find("BM_StreamAndParse");
  double fold = reporter.Find("BM_FoldProcess");
  std::printf("\n== figures ==\n");
  double stream_cpu = reporter.Find("BM_StreamAndParse", true);
  double fold_cpu = reporter.Find("BM_FoldProcess", true);
  if (stream > 0 && stream_cpu > 0) {
    std::printf(
        "1. fold 4320 process rows: %.1f ms vs stream+parse %.1f ms: ratio %.3f "
        "(CPU time %.1f vs %.1f ms: ratio %.3f; limit 1.30)\n",
        fold, stream, fold / stream, fold_cpu, stream_cpu, fold_cpu / stream_cpu);
  }
  std::printf(
      "2. peak RSS computing all five baselines: %.1f MB at 4320 rows/collector, "
      "%.1f MB at 17280 rows: growth %.1f MB (limits 40 MB, 10 MB)\n",
      peak1 / 1024.0, peak4 / 1024.0, (peak4 - peak1) / 1024.0);
  for (const char* c : kCollectors) {
    double ms = reporter.Find(std::string("BM_Detect/") + c);
    std::printf("3. Detect(%s) with 5760 snapshots: %.3f ms (limit 5 ms, ratio %.3f)\n", c, ms,
                ms / 5.0);
  }
  if (std::getenv("QUORVIK_BENCH_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", g_dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
  return 0;
}

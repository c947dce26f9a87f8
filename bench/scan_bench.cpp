// CPU cost of one whole scan (all five collectors, real host, real SQLite
// file) in learning and in monitoring mode, next to a floor: the raw /proc
// and socket-table reads that any process and network scan must make.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/cycle.h"
#include "baseline/engine.h"
#include "config/config.h"
#include "detector/detector.h"
#include "registry/registry.h"
#include "storage/sqlite.h"
#include "util/context.h"

namespace {

using namespace quorvik;

struct Fixture {
  std::string dir;
  std::unique_ptr<storage::Store> store;
  config::Config cfg = config::Default();
  agent::CollectorList collectors;
  agent::AgentState state;

  explicit Fixture(const char* mode) {
    char tmpl[] = "/tmp/quorvik-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = std::move(storage::Store::Open(dir + "/quorvik.db").value());
    collectors = registry::BuildCollectors(cfg);
    state.mode = mode;
  }
  ~Fixture() {
    (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void runScans(benchmark::State& st, const char* mode) {
  Fixture f(mode);
  auto engine = registry::NewEngine(*f.store);
  auto detector = registry::NewDetector(*f.store);
  auto ctx = util::Context::Background();
  if (std::string(mode) == "monitoring") {
    // A baseline learned from a few scans of this same host.
    agent::AgentState learning;
    learning.mode = "learning";
    for (int i = 0; i < 3; ++i) {
      agent::runCycle(*ctx, *f.store, f.collectors, engine, detector, f.cfg, &learning, nullptr,
                      false);
    }
    (void)engine.ComputeBaselines(f.collectors);
  }
  for (auto _ : st) {
    agent::runCycle(*ctx, *f.store, f.collectors, engine, detector, f.cfg, &f.state, nullptr,
                    false);
  }
}

void BM_ScanLearning(benchmark::State& st) { runScans(st, "learning"); }
void BM_ScanMonitoring(benchmark::State& st) { runScans(st, "monitoring"); }

// The floor: per process the exe link, cmdline and stat; the two socket
// tables; every fd link (to map socket inodes to processes).
void BM_RawProcFloor(benchmark::State& st) {
  char buf[65536];
  auto slurp = [&](const std::string& p) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  };
  for (auto _ : st) {
    DIR* d = opendir("/proc");
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string base = std::string("/proc/") + e->d_name;
      ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf);
      benchmark::DoNotOptimize(n);
      slurp(base + "/cmdline");
      slurp(base + "/stat");
      if (DIR* fds = opendir((base + "/fd").c_str())) {
        while (struct dirent* fe = readdir(fds)) {
          if (fe->d_name[0] == '.') continue;
          n = readlink((base + "/fd/" + fe->d_name).c_str(), buf, sizeof buf);
          benchmark::DoNotOptimize(n);
        }
        closedir(fds);
      }
    }
    closedir(d);
    slurp("/proc/net/tcp");
    slurp("/proc/net/tcp6");
  }
}

BENCHMARK(BM_ScanLearning)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanMonitoring)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawProcFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

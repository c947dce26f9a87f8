// One process collection on the live host, and the cost per process it
// listed (the "per_process" counter). Reference: reading the same files
// per process with nothing else (process_collect_floor) is the floor.
#include <benchmark/benchmark.h>

#include <variant>

#include "collector/collector.h"
#include "util/context.h"

namespace {

void BM_ProcessCollect(benchmark::State& state) {
  auto collector = quorvik::collector::NewProcessCollector();
  auto ctx = quorvik::util::Context::Background();
  size_t listed = 0;
  for (auto _ : state) {
    auto snap = collector->Collect(*ctx);
    if (!snap) {
      state.SkipWithError(snap.error().message().c_str());
      return;
    }
    listed = std::get<quorvik::collector::ProcessSnapshot>(*snap).processes.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["processes"] = static_cast<double>(listed);
  // Wall time per process listed, printed with its unit (us).
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(listed),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessCollect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetworkCollect(benchmark::State& state) {
  auto collector = quorvik::collector::NewNetworkCollector();
  auto ctx = quorvik::util::Context::Background();
  for (auto _ : state) {
    auto snap = collector->Collect(*ctx);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_NetworkCollect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

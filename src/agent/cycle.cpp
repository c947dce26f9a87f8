#include "agent/cycle.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "agent/housekeeping.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::agent {

namespace {

using util::EscapeControl;
using util::Logf;

// a + b without wrapping past the ends of the range: a huge configured
// learning duration must not turn the snapshot retention negative.
util::Duration addSaturating(util::Duration a, util::Duration b) {
  util::Duration sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// While learning each snapshot is folded into its collector's running fold
// as it is saved, so the switch to monitoring has nothing left to read.
void collectAll(util::Context& ctx, storage::Store& store, baseline::Engine& engine,
                const CollectorList& collectors, bool learning, bool verbose, ScanStats* stats) {
  stats->collect_seconds.clear();
  for (const auto& c : collectors) {
    std::string name(c->Name());
    auto began = std::chrono::steady_clock::now();
    Result<collector::SnapshotRecord> rec = c->Collect(ctx);
    stats->collect_seconds.emplace_back(
        name, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    stats->collection_errors.try_emplace(name, 0);
    if (!rec) {
      ++stats->collection_errors[name];
      Logf("[{}] collection error: {}", name, EscapeControl(rec.error().message()));
      continue;
    }
    // The record writer cannot fail, so there is no marshal error to log.
    std::string json = collector::ToJson(rec.value());
    Status st =
        learning ? engine.SaveLearningSnapshot(&ctx, name, json) : store.SaveSnapshot(name, json);
    if (!st) {
      Logf("[{}] save error: {}", name, EscapeControl(st.message()));
      continue;
    }
    if (verbose) Logf("[{}] snapshot saved", name);
  }
}

// "[ANOMALY] <severity> | <collector> | <type>: <summary>"; in the JSON log
// form the anomaly itself rides along, as the cloud message carries it.
void logAnomaly(const storage::Anomaly& a) {
  std::string line =
      fmt::format("[ANOMALY] {} | {} | {}: {}", EscapeControl(a.severity),
                  EscapeControl(a.collector), EscapeControl(a.type), EscapeControl(a.summary));
  util::LogRecord(line, "warning", "anomaly", storage::ToJson(a));
}

void learningStep(util::Context& ctx, storage::Store& store, const CollectorList& collectors,
                  baseline::Engine& engine, const config::Config& cfg, AgentState* state) {
  Result<std::string> started = store.GetState(std::string(kStateLearningStartedAt));
  if (!started || started->empty()) return;
  Result<util::Time> start_time = util::ParseRFC3339(*started);
  if (!start_time) return;
  if (util::Sub(util::Now(), *start_time) < cfg.LearningDuration) return;

  util::LogLine("Learning period complete. Computing baselines...");
  if (Status st = engine.ComputeBaselines(collectors, &ctx); !st) {
    Logf("Error computing baselines: {}", EscapeControl(st.message()));
    return;
  }
  state->mode = std::string(kModeMonitoring);
  // New baselines: not sent yet. The outbox sends them while the stream is
  // connected, now or after the next connect.
  ++state->baselines_generation;
  (void)store.SetState(std::string(kStateBaselinesSentAt), "");
  // The switch counts as done in memory even when these writes fail: the
  // baselines exist, and a restart in learning mode recomputes them.
  // The running folds are done with once the switch is on record; while it
  // is not, a restart learns on and needs them.
  if (store.SetState(std::string(kStateMode), std::string(kModeMonitoring))) {
    (void)engine.DropRunningFolds();
  }
  std::string completed = util::FormatRFC3339(util::Now());
  (void)store.SetState(std::string(kStateLearningCompletedAt), completed);
  util::LogLine("Switched to monitoring mode.");
}

void monitoringStep(storage::Store& store, const CollectorList& collectors,
                    detector::Detector& detector, const config::Config& cfg, Outbox* outbox,
                    ScanStats* stats) {
  std::vector<storage::Anomaly> found;
  for (const auto& c : collectors) {
    std::string name(c->Name());
    auto anomalies = detector.Detect(name);
    if (!anomalies) {
      Logf("[{}] detection error: {}", name, EscapeControl(anomalies.error().message()));
      continue;
    }
    for (auto& a : *anomalies) {
      logAnomaly(a);
      ++stats->anomalies[{a.collector, a.type, a.severity}];
      found.push_back(std::move(a));
    }
  }
  // The new anomalies are stored unsynced; the outbox sends them with any
  // older ones still waiting.
  if (outbox != nullptr) outbox->Stored(static_cast<int64_t>(found.size()));
  (void)store.Cleanup(addSaturating(cfg.LearningDuration, 24 * util::kHour), 168 * util::kHour);
}

}  // namespace

void runCycle(util::Context& ctx, storage::Store& store, const CollectorList& collectors,
              baseline::Engine& engine, detector::Detector& detector, const config::Config& cfg,
              AgentState* state, Outbox* outbox, bool verbose) {
  {
    std::lock_guard<std::mutex> lock(state->scan_mu);
    logAcceptances(store, state);
    const bool learning = state->mode == kModeLearning;
    collectAll(ctx, store, engine, collectors, learning, verbose, &state->stats);
    if (learning) {
      learningStep(ctx, store, collectors, engine, cfg, state);
    } else {
      monitoringStep(store, collectors, detector, cfg, outbox, &state->stats);
    }
    tidyStore(ctx, store, cfg, state->mode == kModeLearning, &state->store_conversion_tried);
  }
  if (outbox != nullptr) outbox->Wake();
}

void logAcceptances(storage::Store& store, AgentState* state) {
  if (state->acceptances_logged < 0) {
    Result<int64_t> last = store.GetLastAcceptanceSeq();
    if (last) state->acceptances_logged = *last;
    return;
  }
  auto list = store.GetAcceptancesAfter(state->acceptances_logged);
  if (!list) {
    Logf("Read accepted anomalies error: {}", EscapeControl(list.error().message()));
    return;
  }
  for (const storage::Acceptance& a : *list) {
    Logf("Accepted {}: {}", EscapeControl(a.anomaly_id), EscapeControl(a.summary));
    state->acceptances_logged = a.seq;
  }
}

}  // namespace quorvik::agent

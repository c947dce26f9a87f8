#include "agent/cycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/housekeeping.h"
#include "storage/anomaly_json.h"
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

// While a scan runs, the time its statements may wait on a lock held by
// another process adds up to one busy timeout, and to at most half the scan
// interval: a lock held elsewhere makes the scan's writes fail, not the scan
// run late. Everything found is still logged and sent.
class LockWaitBudget {
 public:
  LockWaitBudget(storage::Store& store, util::Duration interval) : store_(store) {
    store_.SetLockWaitBudget(std::min<util::Duration>(5 * util::kSecond, interval / 2));
  }
  ~LockWaitBudget() { store_.ClearLockWaitBudget(); }
  LockWaitBudget(const LockWaitBudget&) = delete;
  LockWaitBudget& operator=(const LockWaitBudget&) = delete;

 private:
  storage::Store& store_;
};

// 1000 as "1,000": the limit reads as people write it.
std::string withThousands(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && digits[i] != '-' && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') {
      out += ',';
    }
    out += digits[i];
  }
  return out;
}

// A snapshot taken in this scan: its JSON text, and whether the store has
// it. Detection works on it either way.
struct Collected {
  std::string name;
  std::string json;
  bool saved = false;
};

// While learning each snapshot is folded into its collector's running fold
// as it is saved, so the switch to monitoring has nothing left to read.
std::vector<Collected> collectAll(util::Context& ctx, storage::Store& store,
                                  baseline::Engine& engine, const CollectorList& collectors,
                                  bool learning, bool verbose, ScanStats* stats) {
  std::vector<Collected> out;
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
    Collected taken{name, collector::ToJson(rec.value())};
    Status st = learning ? engine.SaveLearningSnapshot(&ctx, name, taken.json)
                         : store.Snapshots().Save(name, taken.json);
    if (!st) {
      Logf("[{}] save error: {}", name, EscapeControl(st.message()));
    } else {
      taken.saved = true;
      if (verbose) Logf("[{}] snapshot saved", name);
    }
    out.push_back(std::move(taken));
  }
  return out;
}

// The learning start time, repaired when it cannot be read: a text that is
// no time would keep the agent learning forever, so the period restarts
// now. nullopt when there is no start time (yet) to go by.
std::optional<std::string> learningStart(storage::Store& store) {
  Result<std::string> started = store.State().LearningStartedAtText();
  if (!started || started->empty()) return std::nullopt;
  if (util::ParseRFC3339(*started)) return *started;
  const util::Time restart = util::Now();
  std::string now = util::FormatRFC3339(restart);
  Logf("Learning start time {} unreadable; learning restarts now", EscapeControl(*started));
  if (Status st = store.State().SetLearningStartedAt(restart); !st) {
    Logf("Error storing learning start time: {}", EscapeControl(st.message()));
  }
  return now;
}

// "[ANOMALY] <severity> | <collector> | <type>: <summary>"; in the JSON log
// form the anomaly itself rides along, as the cloud message carries it.
void logAnomaly(const storage::Anomaly& a) {
  util::LogRecord(storage::AnomalyLogLine(a), "warning", "anomaly", storage::AnomalyJson(a));
}

void learningStep(util::Context& ctx, storage::Store& store, const CollectorList& collectors,
                  baseline::Engine& engine, const config::Config& cfg, AgentState* state) {
  std::optional<std::string> started = learningStart(store);
  if (!started) return;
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
  (void)store.State().ClearBaselinesSentAt();
  // The switch counts as done in memory even when these writes fail: the
  // baselines exist, and a restart in learning mode recomputes them.
  // The running folds are done with once the switch is on record; while it
  // is not, a restart learns on and needs them.
  if (store.State().SetMode(kModeMonitoring)) {
    (void)engine.DropRunningFolds();
  }
  (void)store.State().SetLearningCompletedAt(util::Now());
  util::LogLine("Switched to monitoring mode.");
}

// Checks one collector and logs what it found; appends the findings to
// `found`. Uses the snapshot this scan took of it when there is one.
void detectOne(detector::Detector& detector, const std::string& name, const Collected* taken,
               std::vector<storage::Anomaly>* found, std::vector<storage::Anomaly>* not_stored,
               ScanStats* stats) {
  std::optional<std::string_view> snapshot;
  if (taken != nullptr) snapshot = taken->json;
  auto checked = detector.Check(name, snapshot);
  if (!checked) {
    Logf("[{}] detection error: {}", name, EscapeControl(checked.error().message()));
    return;
  }
  for (auto& f : checked->findings) {
    const storage::Anomaly& a = f.anomaly;
    logAnomaly(a);
    ++stats->anomalies[{a.collector, a.type, a.severity}];
    // Not in the store, but found: it is logged and sent all the same.
    if (!f.saved) {
      Logf("[{}] save anomaly error: {}", name, EscapeControl(f.saved.message()));
      not_stored->push_back(std::move(f.anomaly));
    } else {
      found->push_back(std::move(f.anomaly));
    }
  }
  if (checked->held_back > 0) {
    Logf("[{}] {} more anomalies not stored this scan (limit {})", name, checked->held_back,
         withThousands(detector::kMaxFindingsPerCall));
  }
}

void monitoringStep(storage::Store& store, const CollectorList& collectors,
                    const std::vector<Collected>& taken, detector::Detector& detector,
                    const config::Config& cfg, Outbox* outbox, ScanStats* stats) {
  std::vector<storage::Anomaly> found, not_stored;
  std::string unsaved;
  for (const auto& c : collectors) {
    std::string name(c->Name());
    const Collected* mine = nullptr;
    for (const auto& t : taken) {
      if (t.name == name) mine = &t;
    }
    if (mine != nullptr && !mine->saved) unsaved += (unsaved.empty() ? "" : ", ") + name;
    detectOne(detector, name, mine, &found, &not_stored, stats);
  }
  if (!unsaved.empty()) Logf("Detection ran on unsaved snapshots: {}", unsaved);
  // The new anomalies are stored unsynced; the outbox sends them with any
  // older ones still waiting, and those that could not be stored from
  // memory.
  if (outbox != nullptr) {
    outbox->Stored(static_cast<int64_t>(found.size()));
    if (!not_stored.empty()) outbox->HandOffUnsaved(std::move(not_stored));
  }
  (void)store.Maintenance().Cleanup(addSaturating(cfg.LearningDuration, 24 * util::kHour),
                                    168 * util::kHour);
}

}  // namespace

void runCycle(util::Context& ctx, storage::Store& store, const CollectorList& collectors,
              baseline::Engine& engine, detector::Detector& detector, const config::Config& cfg,
              AgentState* state, Outbox* outbox, bool verbose) {
  {
    std::lock_guard<std::mutex> lock(state->scan_mu);
    logAcceptances(store, state);
    LockWaitBudget budget(store, cfg.ScanInterval);
    const bool learning = state->mode == kModeLearning;
    std::vector<Collected> taken =
        collectAll(ctx, store, engine, collectors, learning, verbose, &state->stats);
    if (learning) {
      learningStep(ctx, store, collectors, engine, cfg, state);
    } else {
      monitoringStep(store, collectors, taken, detector, cfg, outbox, &state->stats);
    }
    tidyStore(ctx, store, cfg, state->mode == kModeLearning, &state->store_conversion_tried);
  }
  if (outbox != nullptr) outbox->Wake();
}

void logAcceptances(storage::Store& store, AgentState* state) {
  if (state->acceptances_logged < 0) {
    Result<int64_t> last = store.Anomalies().GetLastAcceptanceSeq();
    if (last) state->acceptances_logged = *last;
    return;
  }
  auto list = store.Anomalies().GetAcceptancesAfter(state->acceptances_logged);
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

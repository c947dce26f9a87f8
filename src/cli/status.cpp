// `status`: the agent's mode, its learning or monitoring times, the stored
// baselines and the number of anomalies, read from the database. Once the
// store is open every failed read shows as an empty value or zero.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include "agent/state.h"
#include "cli/handlers.h"
#include "cli/json_output.h"
#include "cli/output.h"
#include "config/config.h"
#include "config/paths.h"
#include "storage/sqlite.h"
#include "util/duration.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::cli {

using agent::kModeLearning;
using agent::kModeMonitoring;
using agent::kStateLearningCompletedAt;
using agent::kStateLearningStartedAt;
using agent::kStateMode;

namespace {

std::string stateOrEmpty(storage::Store& store, std::string_view key) {
  Result<std::string> v = store.GetState(std::string(key));
  return v ? *v : std::string();
}

// The configured learning duration; the default one, with a warning on
// standard error, when config.yaml exists but cannot be read or parsed.
util::Duration learningDuration() {
  Result<config::Config> cfg = config::Load();
  if (cfg) return cfg->LearningDuration;
  std::fprintf(stderr,
               "Warning: could not load config %s: %s; remaining time uses the default "
               "learning duration\n",
               util::EscapeControl(config::ConfigPath()).c_str(),
               util::EscapeControl(cfg.error().message()).c_str());
  return config::Default().LearningDuration;
}

// A state key holding RFC 3339 text; nullopt when empty or unreadable.
std::optional<util::Time> stateTime(storage::Store& store, std::string_view key) {
  std::string text = stateOrEmpty(store, key);
  if (text.empty()) return std::nullopt;
  Result<util::Time> t = util::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// The learning duration left after `elapsed`, 0 when it has run out.
util::Duration remainingAfter(util::Duration elapsed) {
  util::Duration total = learningDuration();
  util::Duration remaining = 0;
  if (__builtin_sub_overflow(total, elapsed, &remaining)) remaining = elapsed < 0 ? INT64_MAX : 0;
  if (remaining < 0) remaining = 0;
  return remaining;
}

void printLearning(storage::Store& store) {
  std::optional<util::Time> t = stateTime(store, kStateLearningStartedAt);
  if (!t) return;
  util::Duration elapsed = util::Sub(util::Now(), *t);
  util::Duration remaining = remainingAfter(elapsed);
  fmt::print("Learning started: {} ({} ago)\n", formatClock(*t),
             util::FormatDuration(roundToSecond(elapsed)));
  fmt::print("Remaining: {}\n", util::FormatDuration(roundToSecond(remaining)));
}

void printMonitoring(storage::Store& store) {
  std::string completed = stateOrEmpty(store, kStateLearningCompletedAt);
  if (completed.empty()) return;
  Result<util::Time> t = util::ParseRFC3339(completed);
  if (!t) return;
  util::Duration elapsed = util::Sub(util::Now(), *t);
  fmt::print("Monitoring since: {} ({} ago)\n", formatClock(*t),
             util::FormatDuration(roundToSecond(elapsed)));
}

// The same facts as the text, as one JSON document. Every key is always
// present; what the text leaves out is null.
void printJson(storage::Store& store) {
  StatusReport r;
  r.mode = stateOrEmpty(store, kStateMode);
  r.learning_started_at = stateTime(store, kStateLearningStartedAt);
  r.learning_completed_at = stateTime(store, kStateLearningCompletedAt);
  if (r.mode == kModeLearning && r.learning_started_at) {
    util::Duration elapsed = util::Sub(util::Now(), *r.learning_started_at);
    r.learning_remaining_seconds = roundToSecond(remainingAfter(elapsed)) / util::kSecond;
  }
  Result<std::vector<storage::Baseline>> baselines = store.GetAllBaselines();
  if (baselines) r.baselines = std::move(*baselines);
  Result<int64_t> count = store.GetAnomalyCount();
  if (count) r.anomaly_count = *count;
  fmt::print("{}", StatusDocument(r));
}

}  // namespace

Status runStatus(const GlobalFlags&, bool json) {
  auto opened = storage::Store::Open(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());

  if (json) {
    printJson(*store);
    (void)store->Close();
    return Status::Ok();
  }
  std::string mode = stateOrEmpty(*store, kStateMode);
  if (mode.empty()) {
    fmt::print("Status: not initialized\n");
    fmt::print("Run 'quorvik init' then 'quorvik start' to begin.\n");
    (void)store->Close();
    return Status::Ok();
  }
  fmt::print("Mode: {}\n", util::EscapeControl(mode));
  if (mode == kModeLearning) {
    printLearning(*store);
  } else if (mode == kModeMonitoring) {
    printMonitoring(*store);
  }

  Result<std::vector<storage::Baseline>> baselines = store->GetAllBaselines();
  if (baselines && !baselines->empty()) {
    fmt::print("\nBaselines:\n");
    for (const auto& b : *baselines) {
      fmt::print("  {} {} snapshots, last updated {}\n",
                 padRight(util::EscapeControl(b.collector), 12), b.snapshot_count,
                 formatClock(b.last_updated));
    }
  }
  Result<int64_t> count = store->GetAnomalyCount();
  fmt::print("\nAnomalies: {} total\n", count ? *count : 0);
  (void)store->Close();
  return Status::Ok();
}

}  // namespace quorvik::cli

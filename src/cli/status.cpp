// `status`: the agent's mode, its learning or monitoring times, the stored
// baselines and the number of anomalies, read from the database. A value
// that cannot be read is shown as unavailable with its cause, never as an
// empty value or zero, and the command then fails.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// What a report could not read: each is shown where its value would be
// ("Anomalies: unavailable (<cause>)"), the rest still prints, and the
// command then fails.
struct Unavailable {
  std::vector<std::string> what;
  void Note(std::string name) { what.push_back(std::move(name)); }
  Status AsStatus() const {
    if (what.empty()) return Status::Ok();
    std::string list;
    for (const std::string& w : what) list += (list.empty() ? "" : ", ") + w;
    return Status::Error("status incomplete: could not read " + list);
  }
};

std::string unavailableText(const Status& cause) {
  return "unavailable (" + util::EscapeControl(cause.message()) + ")";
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

// The learning duration left after `elapsed`, 0 when it has run out.
util::Duration remainingAfter(util::Duration elapsed) {
  util::Duration total = learningDuration();
  util::Duration remaining = 0;
  if (__builtin_sub_overflow(total, elapsed, &remaining)) remaining = elapsed < 0 ? INT64_MAX : 0;
  if (remaining < 0) remaining = 0;
  return remaining;
}

void printLearning(storage::Store& store, Unavailable* missing) {
  Result<std::optional<util::Time>> t = store.State().LearningStartedAt();
  if (!t) {
    fmt::print("Learning started: {}\n", unavailableText(t.error()));
    missing->Note("the learning start time");
    return;
  }
  if (!*t) return;
  util::Duration elapsed = util::Sub(util::Now(), **t);
  util::Duration remaining = remainingAfter(elapsed);
  fmt::print("Learning started: {} ({} ago)\n", formatClock(**t),
             util::FormatDuration(roundToSecond(elapsed)));
  fmt::print("Remaining: {}\n", util::FormatDuration(roundToSecond(remaining)));
}

void printMonitoring(storage::Store& store, Unavailable* missing) {
  Result<std::optional<util::Time>> t = store.State().LearningCompletedAt();
  if (!t) {
    fmt::print("Monitoring since: {}\n", unavailableText(t.error()));
    missing->Note("the learning completion time");
    return;
  }
  if (!*t) return;
  util::Duration elapsed = util::Sub(util::Now(), **t);
  fmt::print("Monitoring since: {} ({} ago)\n", formatClock(**t),
             util::FormatDuration(roundToSecond(elapsed)));
}

// A value of the JSON document that could not be read: null in the
// document, a warning on standard error.
void warnUnavailable(std::string_view what, const Status& cause, Unavailable* missing) {
  std::fprintf(stderr, "Warning: %.*s %s\n", static_cast<int>(what.size()), what.data(),
               unavailableText(cause).c_str());
  missing->Note(std::string(what));
}

template <typename T>
std::optional<T> orWarn(Result<std::optional<T>> r, std::string_view what, Unavailable* missing) {
  if (r) return *r;
  warnUnavailable(what, r.error(), missing);
  return std::nullopt;
}

// The same facts as the text, as one JSON document. Every key is always
// present; what the text leaves out, or what could not be read, is null.
void printJson(storage::Store& store, Unavailable* missing) {
  StatusReport r;
  Result<std::string> mode = store.State().Mode();
  if (mode) {
    r.mode = *mode;
  } else {
    r.mode_unavailable = true;
    warnUnavailable("mode", mode.error(), missing);
  }
  r.learning_started_at = orWarn(store.State().LearningStartedAt(), "learning_started_at", missing);
  r.learning_completed_at =
      orWarn(store.State().LearningCompletedAt(), "learning_completed_at", missing);
  if (r.mode == kModeLearning && r.learning_started_at) {
    util::Duration elapsed = util::Sub(util::Now(), *r.learning_started_at);
    r.learning_remaining_seconds = roundToSecond(remainingAfter(elapsed)) / util::kSecond;
  }
  Result<std::vector<storage::Baseline>> baselines = store.Baselines().GetAll();
  if (baselines) {
    r.baselines = std::move(*baselines);
  } else {
    warnUnavailable("baselines", baselines.error(), missing);
  }
  Result<int64_t> count = store.Anomalies().Count();
  if (count) {
    r.anomaly_count = *count;
  } else {
    warnUnavailable("anomaly_count", count.error(), missing);
  }
  fmt::print("{}", StatusDocument(r));
}

}  // namespace

Status runStatus(const GlobalFlags&, bool json) {
  auto opened = storage::Store::OpenForReading(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());
  Unavailable missing;

  if (json) {
    printJson(*store, &missing);
    (void)store->Close();
    return missing.AsStatus();
  }
  Result<std::string> mode = store->State().Mode();
  if (mode && mode->empty()) {
    fmt::print("Status: not initialized\n");
    fmt::print("Run 'quorvik init' then 'quorvik start' to begin.\n");
    (void)store->Close();
    return Status::Ok();
  }
  if (!mode) {
    fmt::print("Mode: {}\n", unavailableText(mode.error()));
    missing.Note("the mode");
  } else {
    fmt::print("Mode: {}\n", util::EscapeControl(*mode));
    if (*mode == kModeLearning) {
      printLearning(*store, &missing);
    } else if (*mode == kModeMonitoring) {
      printMonitoring(*store, &missing);
    }
  }

  Result<std::vector<storage::Baseline>> baselines = store->Baselines().GetAll();
  if (!baselines) {
    fmt::print("\nBaselines: {}\n", unavailableText(baselines.error()));
    missing.Note("the baselines");
  } else if (!baselines->empty()) {
    fmt::print("\nBaselines:\n");
    for (const auto& b : *baselines) {
      fmt::print("  {} {} snapshots, last updated {}\n",
                 padRight(util::EscapeControl(b.collector), 12), b.snapshot_count,
                 formatClock(b.last_updated));
    }
  }
  Result<int64_t> count = store->Anomalies().Count();
  if (count) {
    fmt::print("\nAnomalies: {} total\n", *count);
  } else {
    fmt::print("\nAnomalies: {}\n", unavailableText(count.error()));
    missing.Note("the anomalies");
  }
  (void)store->Close();
  return missing.AsStatus();
}

}  // namespace quorvik::cli

// `status`: the agent's mode, its learning or monitoring times, the stored
// baselines and the number of anomalies, read from the database. A value
// that cannot be read is shown as unavailable, with the reason, in its
// place; the rest is still printed, and the command then fails.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "agent/state.h"
#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/store_access.h"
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

// Counts what could not be read and prints each gap in its place.
class Report {
 public:
  explicit Report(storage::Store& store) : store_(store) {}

  // "<label>: unavailable (<db path>: <error>)".
  void Unavailable(std::string_view label, const Status& err) {
    ++gaps_;
    fmt::print("{}: unavailable ({})\n", label,
               util::EscapeControl(NamedDbError(store_, err).message()));
  }
  // A stored time that is no time: shown as stored.
  void Unreadable(std::string_view label, const std::string& text) {
    ++gaps_;
    fmt::print("{}: {} (not a readable time)\n", label, util::EscapeControl(text));
  }
  // The state value of `key`, or nullopt after printing why not.
  std::optional<std::string> State(std::string_view key, std::string_view label) {
    Result<std::string> v = store_.GetState(std::string(key));
    if (v) return *v;
    Unavailable(label, v.error());
    return std::nullopt;
  }
  int gaps() const { return gaps_; }
  storage::Store& store() { return store_; }

 private:
  storage::Store& store_;
  int gaps_ = 0;
};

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

void printLearning(Report& report) {
  std::optional<std::string> started = report.State(kStateLearningStartedAt, "Learning started");
  if (!started || started->empty()) return;
  Result<util::Time> t = util::ParseRFC3339(*started);
  if (!t) {
    report.Unreadable("Learning started", *started);
    return;
  }
  util::Duration elapsed = util::Sub(util::Now(), *t);
  util::Duration total = learningDuration();
  util::Duration remaining = 0;
  if (__builtin_sub_overflow(total, elapsed, &remaining)) remaining = elapsed < 0 ? INT64_MAX : 0;
  if (remaining < 0) remaining = 0;
  fmt::print("Learning started: {} ({} ago)\n", formatClock(*t),
             util::FormatDuration(roundToSecond(elapsed)));
  fmt::print("Remaining: {}\n", util::FormatDuration(roundToSecond(remaining)));
}

void printMonitoring(Report& report) {
  std::optional<std::string> completed =
      report.State(kStateLearningCompletedAt, "Monitoring since");
  if (!completed || completed->empty()) return;
  Result<util::Time> t = util::ParseRFC3339(*completed);
  if (!t) {
    report.Unreadable("Monitoring since", *completed);
    return;
  }
  util::Duration elapsed = util::Sub(util::Now(), *t);
  fmt::print("Monitoring since: {} ({} ago)\n", formatClock(*t),
             util::FormatDuration(roundToSecond(elapsed)));
}

void printBaselines(Report& report) {
  Result<std::vector<storage::Baseline>> baselines = report.store().GetAllBaselines();
  if (!baselines) {
    fmt::print("\n");
    report.Unavailable("Baselines", baselines.error());
    return;
  }
  if (baselines->empty()) return;
  fmt::print("\nBaselines:\n");
  for (const auto& b : *baselines) {
    fmt::print("  {} {} snapshots, last updated {}\n",
               padRight(util::EscapeControl(b.collector), 12), b.snapshot_count,
               formatClock(b.last_updated));
  }
}

}  // namespace

Status runStatus(const GlobalFlags&) {
  auto opened = OpenForReading(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());
  Report report(*store);

  std::optional<std::string> mode = report.State(kStateMode, "Mode");
  if (mode && mode->empty()) {
    fmt::print("Status: not initialized\n");
    fmt::print("Run 'quorvik init' then 'quorvik start' to begin.\n");
    (void)store->Close();
    return Status::Ok();
  }
  if (mode) {
    fmt::print("Mode: {}\n", util::EscapeControl(*mode));
    if (*mode == kModeLearning) {
      printLearning(report);
    } else if (*mode == kModeMonitoring) {
      printMonitoring(report);
    }
  }
  printBaselines(report);

  Result<int64_t> count = store->GetAnomalyCount();
  if (count) {
    fmt::print("\nAnomalies: {} total\n", *count);
  } else {
    fmt::print("\n");
    report.Unavailable("Anomalies", count.error());
  }
  std::string path = store->path();
  (void)store->Close();
  if (report.gaps() > 0) {
    return Status::Error(
        fmt::format("status incomplete: {} could not be read from {}",
                    report.gaps() == 1 ? "1 value" : fmt::format("{} values", report.gaps()),
                    util::EscapeControl(path)));
  }
  return Status::Ok();
}

}  // namespace quorvik::cli

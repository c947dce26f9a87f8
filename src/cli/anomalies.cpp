// `anomalies list`: the newest stored anomalies, one line each or as one
// JSON document, optionally filtered by severity, collector, type and time.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "cli/filters.h"
#include "cli/handlers.h"
#include "cli/json_output.h"
#include "cli/output.h"
#include "config/paths.h"
#include "storage/sqlite.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace quorvik::cli {

namespace {

// A row whose stored time is not a time is still listed, with the stored
// text in place of the time and a warning on standard error.
void warnUnreadableTimes(const std::vector<storage::Anomaly>& list) {
  for (const auto& a : list) {
    if (a.detected_at_unreadable.empty()) continue;
    std::fprintf(stderr, "Warning: anomaly %s: stored time %s is not a time; shown as stored\n",
                 util::EscapeControl(a.id).c_str(), util::Quote(a.detected_at_unreadable).c_str());
  }
}

void printText(const std::vector<storage::Anomaly>& list) {
  if (list.empty()) {
    fmt::print("No anomalies detected.\n");
  }
  for (const auto& a : list) {
    std::string when = a.detected_at_unreadable.empty()
                           ? formatClock(a.detected_at)
                           : util::EscapeControl(a.detected_at_unreadable);
    // Summaries carry host text (paths, command lines, user names): control
    // characters are escaped before they reach the terminal.
    fmt::print("[{}] {} {} {} {} {}\n", a.synced ? "S" : " ", padRight(when, 19),
               padRight(util::EscapeControl(a.severity), 8),
               padRight(util::EscapeControl(a.collector), 12),
               padRight(util::EscapeControl(a.type), 20), util::EscapeControl(a.summary));
  }
}

void printJson(const std::vector<storage::Anomaly>& list) {
  std::vector<std::string> bad;
  fmt::print("{}", AnomaliesDocument(list, &bad));
  for (const std::string& id : bad) {
    std::fprintf(stderr, "Warning: anomaly %s: stored details are not valid JSON; shown as null\n",
                 util::EscapeControl(id).c_str());
  }
}

}  // namespace

Status runAnomaliesList(const GlobalFlags&, const ListFlags& flags) {
  // Bad filter values are refused before the database is touched.
  Result<storage::AnomalyFilter> filter = ListFilter(flags, util::Now());
  if (!filter) return filter.error();

  auto opened = storage::Store::OpenForReading(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());

  auto list = store->Anomalies().Find(*filter);
  if (!list) return Status::Wrap("get anomalies", list.error());
  if (flags.json) {
    printJson(*list);
  } else {
    printText(*list);
  }
  warnUnreadableTimes(*list);
  (void)store->Close();
  return Status::Ok();
}

}  // namespace quorvik::cli

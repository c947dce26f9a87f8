// `anomalies list`: the newest stored anomalies, one line each.
#include <fmt/format.h>

#include <string>

#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/store_access.h"
#include "config/paths.h"
#include "storage/sqlite.h"
#include "util/text.h"

namespace quorvik::cli {

Status runAnomaliesList(const GlobalFlags&, int64_t limit) {
  auto opened = OpenForReading(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());

  auto list = store->GetRecentAnomalies(limit);
  if (!list) return Status::Wrap("get anomalies", NamedDbError(*store, list.error()));
  if (list->empty()) {
    fmt::print("No anomalies detected.\n");
  }
  for (const auto& a : *list) {
    // Summaries carry host text (paths, command lines, user names): control
    // characters are escaped before they reach the terminal.
    // A time that cannot be read shows as stored; the row is still listed.
    std::string when = a.detected_at_unreadable.empty()
                           ? formatClock(a.detected_at)
                           : util::EscapeControl(a.detected_at_unreadable);
    fmt::print("[{}] {} {} {} {} {}\n", a.synced ? "S" : " ", when,
               padRight(util::EscapeControl(a.severity), 8),
               padRight(util::EscapeControl(a.collector), 12),
               padRight(util::EscapeControl(a.type), 20), util::EscapeControl(a.summary));
  }
  (void)store->Close();
  return Status::Ok();
}

}  // namespace quorvik::cli

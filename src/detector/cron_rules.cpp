#include <fmt/format.h>

#include "baseline/records.h"
#include "collector/records.h"
#include "detector/anomaly.h"
#include "detector/rules.h"

namespace quorvik::detector {

Result<Candidates> detectCronAnomalies(std::string_view baseline_text,
                                       std::string_view snapshot_text) {
  auto baseline = baseline::ParseCronBaseline(baseline_text);
  if (!baseline) return baseline.error();
  auto snapshot = collector::ParseCronSnapshot(snapshot_text);
  if (!snapshot) return snapshot.error();

  Candidates out;
  for (const auto& e : snapshot->entries) {
    if (baseline::Holds(baseline->entries, baseline::cronEntryKey(e))) continue;
    auto a = buildAnomaly(kNewCronJob, fmt::format("New {} job: {}", e.type, e.command),
                          {{"type", e.type},
                           {"schedule", e.schedule},
                           {"command", e.command},
                           {"user", e.user},
                           {"source", e.source}});
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace quorvik::detector

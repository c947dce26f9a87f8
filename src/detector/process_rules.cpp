#include <fmt/format.h>

#include <set>

#include "baseline/records.h"
#include "collector/records.h"
#include "detector/anomaly.h"
#include "detector/rules.h"

namespace quorvik::detector {

Result<Candidates> detectProcessAnomalies(std::string_view baseline_text,
                                          std::string_view snapshot_text) {
  auto baseline = baseline::ParseProcessBaseline(baseline_text);
  if (!baseline) return baseline.error();
  auto snapshot = collector::ParseProcessSnapshot(snapshot_text);
  if (!snapshot) return snapshot.error();

  Candidates out;
  std::set<std::string_view> seen;
  for (const auto& p : snapshot->processes) {
    if (p.binary_path.empty()) continue;
    if (!seen.insert(p.binary_path).second) continue;
    if (baseline::Holds(baseline->binary_paths, p.binary_path)) continue;
    auto a = buildAnomaly(kNewProcess, fmt::format("New process: {}", p.binary_path),
                          {{"binary_path", p.binary_path},
                           {"cmdline", p.cmdline},
                           {"pid", p.pid},
                           {"parent_path", p.parent_path}});
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace quorvik::detector

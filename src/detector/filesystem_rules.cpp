#include <fmt/format.h>

#include "baseline/records.h"
#include "collector/records.h"
#include "detector/anomaly.h"
#include "detector/rules.h"

namespace quorvik::detector {

Result<Candidates> detectFilesystemAnomalies(std::string_view baseline_text,
                                             std::string_view snapshot_text,
                                             const Options& options) {
  auto baseline = baseline::ParseFilesystemBaseline(baseline_text);
  if (!baseline) return baseline.error();
  auto snapshot = collector::ParseFilesystemSnapshot(snapshot_text);
  if (!snapshot) return snapshot.error();

  // No set of paths seen: a path listed twice gives two candidates with one
  // summary, and the recent-anomaly check keeps only the first.
  Candidates out;
  for (const auto& f : snapshot->files) {
    auto learned = baseline->files.find(f.path);
    if (learned == baseline->files.end()) {
      // Never hashed while learning: a file dropped into a watched
      // directory, or a watched path that did not exist then.
      if (!options.report_new_files) continue;
      auto a = buildAnomaly(kNewFile, fmt::format("New file: {}", f.path),
                            {{"path", f.path},
                             {"current_sha256", f.sha256},
                             {"current_mod_time", f.mod_time},
                             {"current_size", f.size}});
      if (a) out.push_back(std::move(*a));
      continue;
    }
    if (baseline::Holds(baseline->volatile_files, f.path)) continue;
    if (f.sha256 == learned->second) continue;
    auto a = buildAnomaly(kConfigChanged, fmt::format("Config changed: {}", f.path),
                          {{"path", f.path},
                           {"baseline_sha256", learned->second},
                           {"current_sha256", f.sha256},
                           {"current_mod_time", f.mod_time},
                           {"current_size", f.size}});
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

Result<Candidates> detectFilesystemAnomalies(std::string_view baseline_text,
                                             std::string_view snapshot_text) {
  return detectFilesystemAnomalies(baseline_text, snapshot_text, Options{});
}

}  // namespace quorvik::detector

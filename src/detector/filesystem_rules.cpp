/*
 * Compares the hash of each file in a snapshot with the hash learned for its path, and turns
 * accepted departures back into learned hashes. Detection writes "path" and "current_sha256" into
 * an anomaly's details; acceptEntry and foldPackageChanges later read these two keys, so a renamed
 * key must change in all three. The functions reach callers as one constant table from
 * FilesystemRules.
 */
#include "detector/filesystem_rules.h"

#include <fmt/format.h>

#include "baseline/records.h"
#include "collector/records.h"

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
  // The walk follows the snapshot alone: a learned file that is missing from it yields no
  // candidate.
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
      // An empty result drops this one candidate, and the loop goes on with the next file.
      if (a) out.push_back(std::move(*a));
      continue;
    }
    // Reached only for learned paths, so a volatile path without a learned hash is still reported
    // as new above.
    if (baseline::Holds(baseline->volatile_files, f.path)) continue;
    // Content alone decides: a file with a newer modification time but the same hash is no
    // departure.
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

namespace {

// Both kinds lead to the same edit, setting the path's entry in "files" to the current hash. Path
// /etc/a with hash "ab" gives files["/etc/a"] = "ab", which adds a new file or replaces the old
// hash.
Result<util::JsonMemberEdit> acceptEntry(std::string_view type, const DetailsReader& d) {
  if (type != kConfigChanged.type && type != kNewFile.type) return CannotAccept(type);
  auto path = d.Text("path");
  if (!path) return path.error();
  auto sha = d.TextOrEmpty("current_sha256");
  if (!sha) return sha.error();
  return util::JsonMemberEdit{{"files"}, *path, JsonStringValue(*sha)};
}

// A file verified as its package's own takes its current hash as learned.
Result<std::string> foldPackageChanges(std::string_view text,
                                       const std::vector<const storage::Anomaly*>& accepted) {
  // Edits go to a decoded copy that becomes text only at the end, so one bad anomaly fails the
  // whole fold instead of leaving it half done. If a path occurs twice, the later hash wins.
  auto rec = baseline::ParseFilesystemBaseline(text);
  if (!rec) return Status::Wrap("decode baseline", rec.error());
  for (const storage::Anomaly* a : accepted) {
    auto details = ParseDetails(a->details);
    if (!details) return Status::Wrap("decode details", details.error());
    auto path = DetailText(*details, "path");
    auto sha = DetailText(*details, "current_sha256");
    if (!path || !sha) return Status::Error("decode details: no path or current_sha256");
    rec->files[*path] = *sha;
  }
  return baseline::ToJson(*rec);
}

constexpr AnomalyKind kKinds[] = {kConfigChanged, kNewFile};

}  // namespace

// Built on the first call and shared from then on; C++ makes that initialisation safe between
// threads, and the reference stays valid until the program ends.
const CollectorRules& FilesystemRules() {
  static const CollectorRules rules{&detectFilesystemAnomalies, kKinds, &acceptEntry,
                                    &DecodesAs<&baseline::ParseFilesystemBaseline>,
                                    &foldPackageChanges};
  return rules;
}

}  // namespace quorvik::detector

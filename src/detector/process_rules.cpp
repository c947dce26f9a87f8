/*
 * Finds executables in a process snapshot that the baseline has not learned, and turns accepted
 * ones into learned entries. Accepting by hand yields an edit of one member, while a package fold
 * decodes and rewrites the whole record. Both read "binary_path" from the details that the
 * detecting rule wrote, so that key must stay the same in all three places.
 */
#include "detector/process_rules.h"

#include <fmt/format.h>

#include <set>

#include "baseline/records.h"
#include "collector/records.h"

namespace quorvik::detector {

Result<Candidates> detectProcessAnomalies(std::string_view baseline_text,
                                          std::string_view snapshot_text) {
  auto baseline = baseline::ParseProcessBaseline(baseline_text);
  if (!baseline) return baseline.error();
  auto snapshot = collector::ParseProcessSnapshot(snapshot_text);
  if (!snapshot) return snapshot.error();

  Candidates out;
  // Holds views into the snapshot's strings, so the snapshot must stay unchanged while this set is
  // in use.
  std::set<std::string_view> seen;
  for (const auto& p : snapshot->processes) {
    if (p.binary_path.empty()) continue;
    // If pids 7 and 8 both run /tmp/x, the second insert fails and the one anomaly describes pid
    // 7.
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

namespace {

Result<util::JsonMemberEdit> acceptEntry(std::string_view type, const DetailsReader& d) {
  if (type != kNewProcess.type) return CannotAccept(type);
  auto path = d.Text("binary_path");
  if (!path) return path.error();
  return SetMember({"binary_paths"}, *path);
}

// An executable verified as its package's own joins the learned ones.
Result<std::string> foldPackageChanges(std::string_view text,
                                       const std::vector<const storage::Anomaly*>& accepted) {
  auto rec = baseline::ParseProcessBaseline(text);
  if (!rec) return Status::Wrap("decode baseline", rec.error());
  for (const storage::Anomaly* a : accepted) {
    auto details = ParseDetails(a->details);
    if (!details) return Status::Wrap("decode details", details.error());
    auto path = DetailText(*details, "binary_path");
    if (!path) return Status::Error("decode details: no binary_path");
    // Also turns a stored false into true; naming a path twice does no harm.
    rec->binary_paths[*path] = true;
  }
  return baseline::ToJson(*rec);
}

constexpr AnomalyKind kKinds[] = {kNewProcess};

}  // namespace

const CollectorRules& ProcessRules() {
  // Positional, so the order must match the fields of CollectorRules.
  static const CollectorRules rules{&WithoutOptions<&detectProcessAnomalies>, kKinds, &acceptEntry,
                                    &DecodesAs<&baseline::ParseProcessBaseline>,
                                    &foldPackageChanges};
  return rules;
}

}  // namespace quorvik::detector

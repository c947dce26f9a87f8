#include "detector/package_check.h"

#include <fmt/format.h>

#include "detector/anomaly.h"
#include "util/json_read.h"
#include "util/timeutil.h"

namespace quorvik::detector {

namespace {

const char* pathKey(const storage::Anomaly& a) {
  if (a.type == "new_process") return "binary_path";
  if (a.type == "config_changed" || a.type == "new_file") return "path";
  return nullptr;
}

}  // namespace

std::optional<PackageFinding> CheckPackage(collector::PackageView& view, storage::Anomaly* a) {
  const char* key = pathKey(*a);
  if (key == nullptr) return std::nullopt;
  auto details = ParseDetails(a->details);
  if (!details) return std::nullopt;
  auto path = DetailText(*details, key);
  if (!path || path->empty()) return std::nullopt;
  auto match = view.Check(*path);
  if (!match) return std::nullopt;
  (*details)["package"] = match->package + " " + match->version;
  (*details)["package_verified"] = match->verified;
  a->details = DetailsJson(*details);
  return PackageFinding{std::move(*path), std::move(*match)};
}

Status FoldIntoBaseline(storage::Store& store, const CollectorRules& rules,
                        const std::string& collector,
                        const std::vector<const storage::Anomaly*>& accepted) {
  if (accepted.empty()) return Status();
  auto row = store.GetBaseline(collector);
  if (!row) return row.error();
  if (!row->has_value()) return Status::Error("no baseline for " + collector);
  if (rules.fold_package_changes == nullptr) {
    return Status::Error("no package changes for collector " + collector);
  }
  storage::Baseline b = std::move(**row);
  auto folded = rules.fold_package_changes(b.data, accepted);
  if (!folded) return folded.error();
  b.data = std::move(*folded);
  b.last_updated = util::Now();
  return store.SaveBaseline(b);
}

}  // namespace quorvik::detector

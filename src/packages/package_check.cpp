/*
 * Looks up which package owns the file an anomaly names and writes the answer into the anomaly's
 * details, the only field it changes.
 */
#include "packages/package_check.h"

#include "storage/anomaly_details.h"

namespace quorvik::packages {

namespace {

// Null for a type that names no file; CheckPackage then returns before decoding anything.
const char* pathKey(const storage::Anomaly& a) {
  if (a.type == "new_process") return "binary_path";
  if (a.type == "config_changed" || a.type == "new_file") return "path";
  return nullptr;
}

}  // namespace

std::optional<PackageFinding> CheckPackage(PackageView& view, storage::Anomaly* a) {
  const char* key = pathKey(*a);
  if (key == nullptr) return std::nullopt;
  auto details = storage::ParseDetails(a->details);
  if (!details) return std::nullopt;
  auto path = storage::DetailText(*details, key);
  if (!path || path->empty()) return std::nullopt;
  auto match = view.Check(*path);
  if (!match) return std::nullopt;
  (*details)["package"] = match->package + " " + match->version;
  (*details)["package_verified"] = match->verified;
  a->details = storage::DetailsJson(*details);
  // Moving is fine only here, after the details have taken their copies from match.
  return PackageFinding{std::move(*path), std::move(*match)};
}

}  // namespace quorvik::packages

// What the installed packages say about a departure. For the anomaly types
// that name a file (a new executable, a changed or new watched file) the
// detector asks the package view who owns the file; an owned file gains
// the details "package" ("name version") and "package_verified" (the
// content matches the package's record). A verified change may instead be
// accepted: folded into the baseline, so an upgrade does not flood the
// operator, while a file that does not match its package is always
// reported. Main task only, like the detector.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collector/packages.h"
#include "detector/rules.h"
#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::detector {

// A candidate's path and what its package says about it.
struct PackageFinding {
  std::string path;  // as the candidate names it
  collector::PackageMatch match;
};

// For the types the package view judges ("new_process", "config_changed",
// "new_file"): asks `view` about the candidate's path and, when a package
// owns it, adds "package" ("name version") and "package_verified" to the
// details (kept sorted). Summary, type and severity stay as they are.
// nullopt, details untouched, for other types and unowned paths.
std::optional<PackageFinding> CheckPackage(collector::PackageView& view, storage::Anomaly* a);

// Folds accepted candidates of one collector into its stored baseline: a
// new executable joins the learned executables, a changed or new file's
// current hash becomes its learned hash. One baseline write for all of
// them; the row keeps its count and first time, its update time is now.
// Errors: the store's, or the baseline or details that do not decode
// ("decode baseline: ...", "decode details: ..."), before anything is written.
Status FoldIntoBaseline(storage::Store& store, const CollectorRules& rules,
                        const std::string& collector,
                        const std::vector<const storage::Anomaly*>& accepted);

}  // namespace quorvik::detector

// What the installed packages say about a departure. For the anomaly types
// that name a file (a new executable, a changed or new watched file) the
// detector asks the package view who owns the file; an owned file gains
// the details "package" ("name version") and "package_verified" (the
// content matches the package's record). Whether a verified change is
// then accepted into the baseline is the detector's decision. Main task
// only, like the detector.
#pragma once

#include <optional>
#include <string>

#include "packages/package_view.h"
#include "storage/sqlite.h"

namespace quorvik::packages {

// A candidate's path and what its package says about it.
struct PackageFinding {
  std::string path;  // as the candidate names it
  PackageMatch match;
};

// For the types the package view judges ("new_process", "config_changed",
// "new_file"): asks `view` about the candidate's path and, when a package
// owns it, adds "package" ("name version") and "package_verified" to the
// details (kept sorted). Summary, type and severity stay as they are.
// nullopt, details untouched, for other types, unowned paths and details
// that do not decode.
std::optional<PackageFinding> CheckPackage(PackageView& view, storage::Anomaly* a);

}  // namespace quorvik::packages

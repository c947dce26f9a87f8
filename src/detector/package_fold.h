// Accepting package changes: a departure whose file is verified as its
// package's own (packages/package_check.h) may be folded into the stored
// baseline instead of reported, so an upgrade does not flood the operator,
// while a file that does not match its package is always reported. Main
// task only, like the detector.
#pragma once

#include <string>
#include <vector>

#include "detector/rules.h"
#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::detector {

// Folds accepted candidates of one collector into its stored baseline, as
// the collector's `rules` say: a new executable joins the learned
// executables, a changed or new file's current hash becomes its learned
// hash. One baseline write for all of them; the row keeps its count and
// first time, its update time is now. Errors: the store's, a collector
// whose rules fold no package changes, or the baseline or details that do
// not decode ("decode baseline: ...", "decode details: ..."), before
// anything is written.
Status FoldIntoBaseline(storage::Store& store, const CollectorRules& rules,
                        const std::string& collector,
                        const std::vector<const storage::Anomaly*>& accepted);

}  // namespace quorvik::detector

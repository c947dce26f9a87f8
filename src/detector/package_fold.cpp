/*
 * Swaps one collector's stored baseline text for the text its own fold function returns, in one
 * read, fold and save. An error on the way returns before the save, so the stored row stays as it
 * was.
 */
#include "detector/package_fold.h"

#include "util/timeutil.h"

namespace quorvik::detector {

Status FoldIntoBaseline(storage::Store& store, const CollectorRules& rules,
                        const std::string& collector,
                        const std::vector<const storage::Anomaly*>& accepted) {
  if (accepted.empty()) return Status();
  auto row = store.Baselines().Get(collector);
  if (!row) return row.error();
  if (!row->has_value()) return Status::Error("no baseline for " + collector);
  if (rules.fold_package_changes == nullptr) {
    return Status::Error("no package changes for collector " + collector);
  }
  // Moved out of the row; only the text and the update time change before the save.
  storage::Baseline b = std::move(**row);
  auto folded = rules.fold_package_changes(b.data, accepted);
  if (!folded) return folded.error();
  b.data = std::move(*folded);
  b.last_updated = util::Now();
  return store.Baselines().Save(b);
}

}  // namespace quorvik::detector

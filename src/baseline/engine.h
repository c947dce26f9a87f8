// The baseline engine folds every stored snapshot of a collector into that
// collector's baseline record and saves it as the collector's baseline row.
// It runs on the agent's main task only, one collector after another, keeps
// nothing between calls and takes no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baseline/records.h"
#include "collector/collector.h"
#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::baseline {

class Engine {
 public:
  // `store` is not owned and must outlive the engine.
  explicit Engine(storage::Store& store) : store_(&store) {}

  // Computes and saves a baseline for each collector, in list order. On the
  // first failure returns "compute baseline for <name>: <cause>" and skips
  // the collectors after it.
  Status ComputeBaselines(const std::vector<std::unique_ptr<collector::Collector>>& collectors);
  // The same over collector names.
  Status ComputeBaselines(const std::vector<std::string>& names);

  // Computes and saves the baseline of one collector. The rows are streamed
  // from the store one at a time, oldest first, and folded as they come, so
  // memory grows with the distinct values seen, not with the rows. A
  // collector without rows gets no baseline row and no error; a name outside
  // the five, with rows, fails with "unknown collector: <name>". Rows that
  // do not decode are skipped but counted. Store errors come back unwrapped.
  Status computeBaseline(std::string_view name);

 private:
  storage::Store* store_;
};

// An engine over `store` (not owned).
Engine NewEngine(storage::Store& store);

// The five foldings over already-read rows (oldest first); rows that do not
// decode are skipped. They cannot fail.
ProcessBaseline computeProcessBaseline(const std::vector<storage::Snapshot>& rows);
NetworkBaseline computeNetworkBaseline(const std::vector<storage::Snapshot>& rows);
FilesystemBaseline computeFilesystemBaseline(const std::vector<storage::Snapshot>& rows);
CronBaseline computeCronBaseline(const std::vector<storage::Snapshot>& rows);
UsersBaseline computeUsersBaseline(const std::vector<storage::Snapshot>& rows);

}  // namespace quorvik::baseline

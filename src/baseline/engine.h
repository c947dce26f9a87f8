// The baseline engine folds every snapshot a collector stored while
// learning into that collector's baseline record and saves it as the
// collector's baseline row.
//
// It folds as the agent learns: each learning snapshot is saved together
// with its collector's running fold (the record so far, the row count, the
// first row), so the switch to monitoring only writes the finished records.
// A collector without a stored running fold (a database from an earlier
// version, or one reset meanwhile) is folded from its stored rows once,
// and that fold is saved and carried on from then on. Either way the record
// is the one folding every row from the start would give.
//
// It runs on the agent's main task only, one collector after another, and
// takes no lock. It keeps the running folds in memory between calls; the
// stored folds are the truth, and a stored fold that moved under it (a
// reset from another process) is read again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baseline/accumulator.h"
#include "baseline/records.h"
#include "collector/collector.h"
#include "storage/sqlite.h"
#include "util/context.h"
#include "util/status.h"

namespace quorvik::baseline {

class Engine {
 public:
  // `store` is not owned and must outlive the engine; `new_fold` gives the
  // fold of a collector by its name.
  Engine(storage::Store& store, AccumulatorFactory new_fold)
      : store_(&store), new_fold_(new_fold) {}

  // Saves one learning snapshot of `name` and folds it into the
  // collector's running fold, both in one transaction. When the running
  // fold cannot be brought up to date first (stored rows still to fold and
  // `ctx` cancelled meanwhile, a store error, a name `new_fold` does not know), the
  // snapshot is saved alone and folded at a later call. Returns the save's
  // error, unwrapped; a fold that fails is no error, its rows stay stored.
  Status SaveLearningSnapshot(util::Context* ctx, const std::string& name, const std::string& json);

  // Computes and saves a baseline for each collector, in list order, from
  // its running fold. On the first failure returns "compute baseline for
  // <name>: <cause>" and skips the collectors after it. `ctx` (may be null)
  // is checked between stored rows still to fold; a cancellation keeps the
  // rows folded so far for the next call.
  Status ComputeBaselines(const std::vector<std::unique_ptr<collector::Collector>>& collectors,
                          util::Context* ctx = nullptr);
  // The same over collector names.
  Status ComputeBaselines(const std::vector<std::string>& names, util::Context* ctx = nullptr);

  // Computes and saves the baseline of one collector. Stored rows not yet
  // in its running fold are streamed from the store one at a time, oldest
  // first, so memory grows with the distinct values seen, not with the
  // rows. A collector without rows gets no baseline row and no error; a
  // name `new_fold` does not know, with rows, fails with "unknown
  // collector: <name>". Rows that do not decode are skipped but counted. Store errors
  // come back unwrapped; a cancellation as ctx->Err().
  Status computeBaseline(std::string_view name, util::Context* ctx = nullptr);

  // Forgets the running folds, in memory and in the store; called once
  // the switch to monitoring is recorded.
  Status DropRunningFolds();

 private:
  // A collector's running fold as this engine holds it.
  struct Running {
    std::unique_ptr<Accumulator> acc;  // null for a name `new_fold` does not know
    int64_t count = 0;
    int64_t first_id = 0;
    int64_t last_id = 0;  // 0: nothing folded yet
  };

  // The collector's running fold, covering every stored row: read from
  // the store when not held, then every row after its mark folded in and
  // the progress saved. A cancellation between rows saves the rows folded
  // so far and returns ctx->Err().
  Result<Running*> catchUp(const std::string& name, util::Context* ctx);
  Status loadRunning(const std::string& name, Running* r);

  storage::Store* store_;
  const AccumulatorFactory new_fold_;  // constant after construction
  std::map<std::string, Running, std::less<>> running_;
};

// An engine over `store` (not owned) folding with `new_fold`.
Engine NewEngine(storage::Store& store, AccumulatorFactory new_fold);

}  // namespace quorvik::baseline

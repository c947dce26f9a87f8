// The baseline table (one learned record per collector) and the running
// folds, the baselines being built while the agent learns. Every operation
// runs on the store's one connection, one at a time (see
// storage/connection.h), so any thread may call them; the object belongs
// to its Store and lives as long as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

class Connection;

struct Baseline {
  std::string collector;
  std::string data;  // raw JSON text
  int64_t snapshot_count = 0;
  util::Time first_seen;
  util::Time last_updated;
};

// A collector's running fold: the baseline record being built while the
// agent learns, saved with every learning snapshot so that the switch to
// monitoring needs no pass over the stored rows. It covers the collector's
// snapshot rows up to last_snapshot_id, no more and no fewer.
struct RunningFold {
  std::string collector;
  int64_t snapshot_count = 0;  // rows folded, undecodable ones included
  int64_t first_snapshot_id = 0;
  int64_t last_snapshot_id = 0;
  util::Time first_seen;  // collected_at of the first row folded, as stored there
  std::string data;       // the baseline record's JSON text so far
  // Read only: whether the first row folded is still stored. A reset (by
  // any version of the agent) deletes every snapshot, so a fold whose first
  // row is gone belongs to rows that no longer exist.
  bool first_row_kept = false;
};

// How a learning snapshot moves its collector's running fold on.
struct FoldStep {
  // The last_snapshot_id the stored fold must have, 0 when there must be
  // none; anything else means the stored fold moved on or went away
  // (another process reset it) and the snapshot is saved alone.
  int64_t expected_last_id = 0;
  int64_t snapshot_count = 0;         // the count including the new row
  const std::string* data = nullptr;  // the new record text; null: unchanged
};

class Baselines {
 public:
  explicit Baselines(Connection& conn) : conn_(conn) {}

  // Inserts or updates the collector's baseline; an update keeps first_seen.
  Status Save(const Baseline& b);
  // The collector's baseline, or nullopt when it has none.
  Result<std::optional<Baseline>> Get(const std::string& collector);
  // Every baseline, in the order SQLite returns them.
  Result<std::vector<Baseline>> GetAll();

  // Stores one learning snapshot and moves the collector's running fold on
  // to it, in one transaction. Returns the new row's id and whether the
  // fold moved: false when the stored fold did not match `step` (the
  // snapshot is then stored alone and the fold left as it is). A failure
  // stores nothing.
  struct FoldedSave {
    int64_t id = 0;
    bool folded = false;
  };
  Result<FoldedSave> SaveSnapshotFolded(const std::string& collector, const std::string& data,
                                        const FoldStep& step);
  // The collector's running fold, or nullopt; `with_data` false leaves
  // `data` empty and reads only the small columns.
  Result<std::optional<RunningFold>> GetRunningFold(const std::string& collector, bool with_data);
  // Inserts or replaces the collector's running fold. A new row copies
  // first_seen from the collected_at of snapshot first_snapshot_id (the
  // `first_seen` field is not written); a replaced one keeps it.
  Status SaveRunningFold(const RunningFold& f);
  // Drops one collector's running fold, or every one.
  Status DeleteRunningFold(const std::string& collector);
  Status DropRunningFolds();

  // Deletes every running fold, every baseline, then every snapshot (three
  // statements; the first failure stops and is returned unwrapped).
  // Anomalies and state stay.
  Status Reset();

 private:
  Connection& conn_;
};

}  // namespace quorvik::storage

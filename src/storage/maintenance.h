// Keeping the database file small: the retention clean-up, thinning old
// snapshots out, and giving free pages back to the file system. Every
// operation runs on the store's one connection, one at a time (see
// storage/connection.h); the long ones (ThinSnapshots) let others in
// between their transactions. Any thread may call them; the object belongs
// to its Store and lives as long as it does.
#pragma once

#include <cstdint>

#include "util/context.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

class Connection;

class Maintenance {
 public:
  explicit Maintenance(Connection& conn) : conn_(conn) {}

  // Deletes snapshots collected more than `snapshot_retention` ago, then
  // anomalies marked synced and detected more than `anomaly_retention` ago.
  // Errors: "cleanup snapshots: %w" (anomalies untouched), "cleanup
  // anomalies: %w". The two deletions are separate statements.
  Status Cleanup(util::Duration snapshot_retention, util::Duration anomaly_retention);
  // Thins out the snapshots collected more than `keep_all` ago: of those,
  // only the first of each hour (UTC) per collector stays. A collector's
  // newest row always stays (the detector reads it), and so does the first
  // row of its running fold. With `folded_only` (while learning) a row goes
  // only once its collector's running fold holds it. Removes in small
  // transactions and stops early, between them, once `ctx` (may be null) is
  // done. Returns the number of rows removed.
  Result<int64_t> ThinSnapshots(util::Duration keep_all, bool folded_only, util::Context* ctx);
  // The file's page accounting: pages in use and free, and the page size.
  struct SpaceUse {
    int64_t page_size = 0;
    int64_t pages = 0;
    int64_t free_pages = 0;
    int auto_vacuum = 0;  // 0 none (an earlier version's file), 1 full, 2 incremental
    int64_t used_bytes() const { return (pages - free_pages) * page_size; }
  };
  Result<SpaceUse> Space();
  // In incremental auto-vacuum mode and with at least 1 MB free, gives
  // every free page back to the file system and empties the write-ahead
  // log; otherwise does nothing.
  Status ReleaseFreePages();
  // Rewrites the whole file in incremental auto-vacuum mode (VACUUM), then
  // empties the write-ahead log. Needs free disk space of about twice the
  // pages in use. A `ctx` (may be null) that is done interrupts it: during
  // the rewrite the file stays as it was; once the rewrite is committed,
  // the log is left to be written back at the next open, not at Close.
  Status ConvertToIncrementalVacuum(util::Context* ctx);

 private:
  Connection& conn_;
};

}  // namespace quorvik::storage

// The store: one SQLite database file holding the snapshots of every scan,
// one baseline per collector, the anomalies found, and a small key-value
// state table. A Store owns the one connection to the file
// (storage/connection.h) and hands out one object per table, all sharing
// it:
//   Snapshots()   the snapshots of every scan          storage/snapshots.h
//   Baselines()   the baselines and running folds      storage/baselines.h
//   Anomalies()   the anomalies, outbox and acceptances storage/anomalies.h
//   State()       the agent's mode and learning times  storage/state.h
//   Maintenance() retention, thinning, page release    storage/maintenance.h
// The table objects live as long as the Store.
//
// Threads: within one process every operation of every table runs on the
// one connection, one operation at a time, so the scan loop and the cloud
// client's reset callback may call the store from two threads. Between
// processes SQLite's locking and a 5000 ms busy timeout apply.
//
// Database failures come back as kDatabase errors naming the file, e.g.
// "<path>: database is locked (5) (SQLITE_BUSY)".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/anomalies.h"
#include "storage/baselines.h"
#include "storage/connection.h"
#include "storage/maintenance.h"
#include "storage/snapshots.h"
#include "storage/state.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

class Store {
 public:
  // Opens (creating when missing) the database file at `path` in WAL mode
  // with a 5000 ms busy timeout and makes sure the schema is in place. The
  // directory must exist. Errors: "open db: %w" when no handle can be set up,
  // "migrate: %w" when the file cannot be opened or the schema fails (a
  // missing directory gives "migrate: unable to open database file (14)" and
  // leaves no file behind). The caller owns the store.
  // Every error names `path` ("migrate: <path>: <cause>").
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  // Opens an existing database file for reading only, for the commands that
  // only report: no file, directory or schema is created or changed, so it
  // works where the data directory is not writable. Writes through it fail.
  // Error: "open db: <path>: <cause>".
  static Result<std::unique_ptr<Store>> OpenReadOnly(const std::string& path);
  // The opening for the reporting commands: read-only when the file exists
  // and holds every table of this version; otherwise Open (which creates a
  // missing file and adds the tables an earlier version lacked). When that
  // fails too, an existing file is still read as it is, so a report works
  // from a data directory it may not write. Errors as Open's.
  static Result<std::unique_ptr<Store>> OpenForReading(const std::string& path);
  ~Store() = default;  // closes if still open
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the connection; the close error, unwrapped. Closing twice is ok;
  // any other operation after Close fails with "database is closed".
  Status Close() { return conn_->Close(); }
  // The database file's path, as given to Open.
  const std::string& path() const { return conn_->path(); }

  // Caps the time that statements wait on locks held by other processes,
  // added up over all statements from now on, at `budget` (each statement
  // still waits at most the 5000 ms busy timeout). Once it is spent a
  // statement that meets a lock fails at once with the busy error. A scan
  // sets one so that a lock held elsewhere costs it one timeout, not one
  // per write. ClearLockWaitBudget goes back to the plain busy timeout.
  void SetLockWaitBudget(util::Duration budget) { conn_->SetLockWaitBudget(budget); }
  void ClearLockWaitBudget() { conn_->ClearLockWaitBudget(); }

  // The tables (see the top of this file).
  storage::Snapshots& Snapshots() { return snapshots_; }
  storage::Baselines& Baselines() { return baselines_; }
  storage::Anomalies& Anomalies() { return anomalies_; }
  storage::State& State() { return state_; }
  storage::Maintenance& Maintenance() { return maintenance_; }

  // Starts a new learning period: deletes every running fold, baseline and
  // snapshot, then writes the mode "learning" and the start of the period.
  // With `started_at` (an agent that learns on from now) that time is the
  // start and the completion time of the last period stays on record;
  // without it (no agent learns in this process) both times are emptied,
  // and the agent's next start sets the start. Anomalies stay. Stops at the
  // first failure and returns it: "reset baseline: %w" for the deletions,
  // the store's error itself for a state write.
  Status RestartLearning(const std::optional<util::Time>& started_at);

 private:
  friend struct StoreTestAccess;

  explicit Store(std::unique_ptr<Connection> conn);
  static Result<std::unique_ptr<Store>> wrap(Result<std::unique_ptr<Connection>> conn);

  // Constant after construction.
  std::unique_ptr<Connection> conn_;
  storage::Snapshots snapshots_;
  storage::Baselines baselines_;
  storage::Anomalies anomalies_;
  storage::State state_;
  storage::Maintenance maintenance_;
};

}  // namespace quorvik::storage

// The store's one connection to its SQLite database file: opening it (and
// making sure the schema is in place), its settings, and the lock that lets
// one operation at a time use it.
//
// The file is shared with other processes (the reporting commands open it
// while the agent runs); SQLite's locking and a 5000 ms busy timeout govern
// them. Within one process every operation of every table runs on this one
// connection, one operation at a time (Run holds mu_ for the whole
// operation), so the scan loop and the cloud client's reset callback may
// use the store from two threads. Any thread may call any member.
//
// Database failures come back unwrapped as kDatabase errors carrying SQLite's
// primary result code in sys_errno(), with the text
//   <generic text>[: <message>] (<code>)[ (SQLITE_BUSY)]
// e.g. "database is locked (5) (SQLITE_BUSY)"; Run puts the file's path in
// front of them ("<path>: database is locked (5) (SQLITE_BUSY)").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/status.h"
#include "util/timeutil.h"

struct sqlite3;

namespace quorvik::storage {

class Connection {
 public:
  // Opens (creating when missing) the database file at `path` in WAL mode
  // with a 5000 ms busy timeout and makes sure the schema is in place. The
  // directory must exist. Errors: "open db: %w" when no handle can be set up,
  // "migrate: %w" when the file cannot be opened or the schema fails (a
  // missing directory gives "migrate: unable to open database file (14)" and
  // leaves no file behind). Every error names `path` ("migrate: <path>:
  // <cause>"). The caller owns the connection.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  // Opens an existing database file for reading only: no file, directory or
  // schema is created or changed. Writes through it fail.
  // Error: "open db: <path>: <cause>".
  static Result<std::unique_ptr<Connection>> OpenReadOnly(const std::string& path);
  // Read-only when the file exists and holds every table of this version;
  // otherwise Open. When that fails too, an existing file is still read as
  // it is. Errors as Open's.
  static Result<std::unique_ptr<Connection>> OpenForReading(const std::string& path);
  ~Connection();  // closes if still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the connection; the close error, unwrapped. Closing twice is ok;
  // any other operation after Close fails with "database is closed".
  Status Close();
  // The database file's path, as given to Open.
  const std::string& path() const { return path_; }

  // Caps the time that statements wait on locks held by other processes,
  // added up over all statements from now on, at `budget` (each statement
  // still waits at most the 5000 ms busy timeout). Once it is spent a
  // statement that meets a lock fails at once with the busy error.
  // ClearLockWaitBudget goes back to the plain busy timeout.
  void SetLockWaitBudget(util::Duration budget);
  void ClearLockWaitBudget();

  // Runs `fn` with the connection held by this thread and returns what it
  // returns, a kDatabase error with the path in front. Fails without running
  // it when the connection is closed ("database is closed"), or when this
  // thread holds the connection already (a call from inside a snapshot
  // walk), which would wait forever.
  Status Run(const std::function<Status(sqlite3*)>& fn);

  // The anomaly count as last walked, and the database's data_version then
  // (which moves only when another connection commits). Read and written
  // only inside Run, so guarded by mu_.
  struct AnomalyCount {
    bool known = false;
    int64_t rows = 0;
    int64_t data_version = 0;
  };
  AnomalyCount& anomaly_count() { return anomaly_count_; }
  // Adds `delta` rows to a known anomaly count. Inside Run only.
  void AdjustAnomalyCount(int64_t delta) {
    if (anomaly_count_.known) anomaly_count_.rows += delta;
  }

 private:
  friend struct StoreTestAccess;

  Connection(sqlite3* db, std::string path) : path_(std::move(path)), db_(db) {}
  // SQLite's busy handler while a lock-wait budget is set; `self` is the
  // connection. Runs inside a statement, so with the connection held.
  static int budgetedBusy(void* self, int count);

  // Constant after construction.
  const std::string path_;

  std::mutex mu_;
  std::atomic<std::thread::id> holder_{};  // the thread inside Run, if any
  sqlite3* db_ = nullptr;                  // guarded by mu_
  int64_t budget_left_ms_ = 0;             // guarded by mu_
  int64_t statement_waited_ms_ = 0;        // guarded by mu_
  AnomalyCount anomaly_count_;             // guarded by mu_
};

}  // namespace quorvik::storage

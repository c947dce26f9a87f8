// The store: one SQLite database file holding the snapshots of every scan,
// one baseline per collector, the anomalies found, and a small key-value
// state table. The file is shared with other processes (the reporting
// commands open it while the agent runs); SQLite's locking and a 5000 ms busy
// timeout govern them. Within one process every operation runs on the one
// connection, one operation at a time, so the scan loop and the cloud
// client's reset callback may call the store from two threads.
//
// Database failures come back unwrapped as kDatabase errors carrying SQLite's
// primary result code in sys_errno(), with the text
//   <generic text>[: <message>] (<code>)[ (SQLITE_BUSY)]
// e.g. "database is locked (5) (SQLITE_BUSY)".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/status.h"
#include "util/timeutil.h"

struct sqlite3;

namespace quorvik::storage {

struct Snapshot {
  int64_t id = 0;
  std::string collector;
  std::string data;         // raw JSON text, byte for byte
  util::Time collected_at;  // read back per the time-text rules (UTC for column defaults)
};

struct Baseline {
  std::string collector;
  std::string data;  // raw JSON text
  int64_t snapshot_count = 0;
  util::Time first_seen;
  util::Time last_updated;
};

struct Anomaly {
  std::string id;
  std::string collector;
  std::string type;  // column anomaly_type, JSON key "anomaly_type"
  std::string severity;
  std::string summary;
  std::string details;  // raw JSON text; empty renders as null
  util::Time detected_at;
  bool synced = false;
  // The stored detected_at text when it is not a readable time (detected_at
  // is then the zero time); empty otherwise. One damaged row must not hide
  // every other one from the reports. Never written to the database.
  std::string detected_at_unreadable;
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

// {"id":..,"collector":..,"anomaly_type":..,"severity":..,"summary":..,"details":<raw>,
//  "detected_at":"RFC3339 nano","synced":false}
std::string ToJson(const Anomaly& a);
// A JSON array of those objects ("[]" for none).
std::string ToJson(const std::vector<Anomaly>& list);

// A filtered read of the anomalies (FindAnomalies). Values are bound as
// statement parameters, never written into the SQL text.
struct AnomalyFilter {
  std::vector<std::string> severities;  // any of these; empty: every severity
  std::string collector;                // empty: every collector
  std::string type;                     // empty: every type
  std::optional<util::Time> since;      // detected at or after this instant
  bool unaccepted_only = false;         // leave out anomalies recorded as accepted
  bool oldest_first = false;            // default: newest first by detected_at text
  int64_t limit = -1;                   // negative: no limit
};

// One accepted anomaly as the store records it.
struct Acceptance {
  int64_t seq = 0;  // row id: increasing, never reused
  std::string anomaly_id;
  std::string collector;
  std::string type;
  std::string summary;
  util::Time accepted_at;
};

// Turns the stored baseline text of `collector` into the text with the
// given anomalies accepted (AcceptAnomalies).
using BaselineEdit = std::function<Result<std::string>(
    const std::string& collector, const std::string& data, const std::vector<const Anomaly*>&)>;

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
  ~Store();  // closes if still open
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the connection; the close error, unwrapped. Closing twice is ok;
  // any other operation after Close fails with "database is closed".
  Status Close();
  // The database file's path, as given to Open.
  const std::string& path() const { return path_; }

  // Caps the time that statements wait on locks held by other processes,
  // added up over all statements from now on, at `budget` (each statement
  // still waits at most the 5000 ms busy timeout). Once it is spent a
  // statement that meets a lock fails at once with the busy error. A scan
  // sets one so that a lock held elsewhere costs it one timeout, not one
  // per write. ClearLockWaitBudget goes back to the plain busy timeout.
  void SetLockWaitBudget(util::Duration budget);
  void ClearLockWaitBudget();

  // Sets `key` to `value` (any text, the empty one included).
  Status SetState(const std::string& key, const std::string& value);
  // The value of `key`; the empty text when there is no such key.
  Result<std::string> GetState(const std::string& key);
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

  // Deletes every running fold, every baseline, then every snapshot (three
  // statements; the first failure stops). Anomalies and state stay.
  Status ResetBaseline();

  // Stores one snapshot; the database assigns id and collected_at.
  Status SaveSnapshot(const std::string& collector, const std::string& data);
  // Every snapshot of `collector`, oldest first (ORDER BY id).
  Result<std::vector<Snapshot>> GetSnapshots(const std::string& collector);  // ORDER BY id
  // Streams a collector's snapshots oldest first (ORDER BY id), one row at a time,
  // calling fn for each; a non-ok Status from fn stops the walk and is returned.
  // fn must not call back into the store (the one connection is held meanwhile);
  // a call from inside fn fails at once instead of waiting for itself.
  Status ForEachSnapshot(const std::string& collector,
                         const std::function<Status(const Snapshot&)>& fn);
  // The same over the rows with an id above `after_id` only.
  Status ForEachSnapshotAfter(const std::string& collector, int64_t after_id,
                              const std::function<Status(const Snapshot&)>& fn);
  // The newest row (ORDER BY id DESC LIMIT 1), or nullopt when there is none.
  Result<std::optional<Snapshot>> GetLatestSnapshot(const std::string& collector);
  // The number of snapshots of `collector`.
  Result<int64_t> GetSnapshotCount(const std::string& collector);

  // Inserts or updates the collector's baseline; an update keeps first_seen.
  Status SaveBaseline(const Baseline& b);
  // The collector's baseline, or nullopt when it has none.
  Result<std::optional<Baseline>> GetBaseline(const std::string& collector);
  // Every baseline, in the order SQLite returns them.
  Result<std::vector<Baseline>> GetAllBaselines();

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

  // Stores the anomaly unless one with its id exists (then nothing changes,
  // no error). `synced` is not written. The commit is synced to the disk
  // whatever the connection's synchronous setting (FULL for this one
  // transaction): a finding must survive a power loss.
  Status SaveAnomaly(const Anomaly& a);
  // At most `limit` anomalies, newest first by detected_at text; a negative
  // limit means all.
  Result<std::vector<Anomaly>> GetRecentAnomalies(int64_t limit);
  // The number of stored anomalies. The count is kept between calls and
  // walked again only when another connection has committed since (a
  // walk of a large table costs milliseconds after every scan); this
  // connection's own inserts and clean-ups adjust it.
  Result<int64_t> GetAnomalyCount();
  // The anomaly with `id`, or nullopt.
  Result<std::optional<Anomaly>> GetAnomaly(const std::string& id);
  // The anomalies that pass `filter`, newest first (oldest first on
  // request) by the text of detected_at, at most `filter.limit` of them.
  // `since` is compared as an instant, so rows written under another UTC
  // offset are judged by their time, not by their text.
  Result<std::vector<Anomaly>> FindAnomalies(const AnomalyFilter& filter);

  // Accepts `anomalies` in one transaction: for each collector among them
  // (in order of first appearance), reads its baseline, stores what
  // edit(collector, data, its anomalies in order) returns as the new data
  // with last_updated now, and records one acceptance per anomaly. Any
  // failure rolls everything back and is returned: a collector without a
  // baseline is kNotFound "no baseline for collector \"<name>\"", an edit
  // error comes back unchanged. Waits for a writer in another process up to
  // the busy timeout.
  Status AcceptAnomalies(const std::vector<Anomaly>& anomalies, const BaselineEdit& edit);
  // Acceptances recorded after `seq`, oldest first.
  Result<std::vector<Acceptance>> GetAcceptancesAfter(int64_t seq);
  // The seq of the newest acceptance; 0 when there is none.
  Result<int64_t> GetLastAcceptanceSeq();

  // The outbox of the cloud stream. Anomalies are stored with synced 0 and
  // marked 1 once the receiver has read them; these three serve the drain.
  //
  // At most `limit` anomalies whose synced is 0, oldest first (the order in
  // which they were stored).
  Result<std::vector<Anomaly>> GetUnsyncedAnomalies(int64_t limit);
  // Sets synced to 1 for exactly the anomalies with these ids, in one
  // transaction (all or none). Returns how many rows changed; an id that is
  // gone or already marked changes nothing.
  Result<int64_t> MarkAnomaliesSynced(const std::vector<std::string>& ids);
  // The number of anomalies whose synced is 0.
  Result<int64_t> GetUnsyncedAnomalyCount();
  // True when an anomaly with exactly this collector, type and summary was
  // detected after now - `window` (local time).
  Result<bool> HasRecentAnomaly(const std::string& collector, const std::string& type,
                                const std::string& summary, util::Duration window);

 private:
  friend struct StoreTestAccess;

  Store(sqlite3* db, std::string path) : path_(std::move(path)), db_(db) {}
  // Runs `fn` with the connection held by this thread. Fails without running
  // it when the store is closed, or when this thread holds the connection
  // already (a call from inside ForEachSnapshot), which would wait forever.
  Status withConn(const std::function<Status(sqlite3*)>& fn);

  const std::string path_;
  // SQLite's busy handler while a lock-wait budget is set; `self` is the
  // store. Runs inside a statement, so with the connection held.
  static int budgetedBusy(void* self, int count);

  std::mutex mu_;
  std::atomic<std::thread::id> holder_{};  // the thread inside withConn, if any
  sqlite3* db_ = nullptr;                  // guarded by mu_
  int64_t budget_left_ms_ = 0;             // guarded by mu_
  int64_t statement_waited_ms_ = 0;        // guarded by mu_
  // The anomaly count as last walked, and the database's data_version then
  // (which moves only when another connection commits). Guarded by mu_.
  struct AnomalyCount {
    bool known = false;
    int64_t rows = 0;
    int64_t data_version = 0;
  } anomaly_count_;
  // Adds `delta` rows to a known anomaly count. With the connection held.
  void adjustAnomalyCount(int64_t delta) {
    if (anomaly_count_.known) anomaly_count_.rows += delta;
  }
};

}  // namespace quorvik::storage

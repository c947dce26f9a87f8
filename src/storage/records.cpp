// The record operations of the store: snapshots, baselines and anomalies.
#include <sqlite3.h>

#include "storage/anomaly_json.h"
#include "storage/sqlite.h"
#include "storage/statement.h"
#include "util/json.h"

namespace quorvik::storage {

namespace {

using internal::Statement;

// The column order is a contract with readSnapshot, which reads by position. The text ends in a
// space, so callers append "WHERE" directly.
constexpr const char* kSnapshotColumns =
    "SELECT id, collector, data_json, collected_at FROM snapshots ";
// Read by position in readBaseline. It has no trailing space because GetAllBaselines runs it as it
// stands; a caller that adds a condition starts it with a space.
constexpr const char* kBaselineColumns =
    "SELECT collector, data_json, snapshot_count, first_seen, last_updated FROM baseline";

// Overwrites every field it reads, so one Snapshot can be reused from row to row, as
// ForEachSnapshotAfter does. A time that cannot be read is an error, and `out` then holds the new
// id, collector and data beside the old time.
Status readSnapshot(const Statement& st, Snapshot* out) {
  out->id = st.ColumnInt(0);
  st.ColumnTextInto(1, &out->collector);
  st.ColumnTextInto(2, &out->data);
  Result<util::Time> at = st.ColumnTime(3);
  if (!at.has_value()) return at.error();
  out->collected_at = std::move(at).value();
  return Status::Ok();
}

// Both times are read before either is stored. Unlike in readAnomaly, one unreadable time fails
// the whole read.
Status readBaseline(const Statement& st, Baseline* out) {
  st.ColumnTextInto(0, &out->collector);
  st.ColumnTextInto(1, &out->data);
  out->snapshot_count = st.ColumnInt(2);
  Result<util::Time> first = st.ColumnTime(3);
  if (!first.has_value()) return first.error();
  Result<util::Time> last = st.ColumnTime(4);
  if (!last.has_value()) return last.error();
  out->first_seen = std::move(first).value();
  out->last_updated = std::move(last).value();
  return Status::Ok();
}

// Expects the columns id, collector, anomaly_type, severity, summary, details_json, detected_at,
// synced in just this order; each SELECT that feeds it must list them so. `out` must be a fresh
// record: detected_at_unreadable is set on a bad time but never cleared on a good one, so a reused
// record would carry the mark to the next row.
Status readAnomaly(const Statement& st, Anomaly* out) {
  st.ColumnTextInto(0, &out->id);
  st.ColumnTextInto(1, &out->collector);
  st.ColumnTextInto(2, &out->type);
  st.ColumnTextInto(3, &out->severity);
  st.ColumnTextInto(4, &out->summary);
  st.ColumnTextInto(5, &out->details);
  Result<util::Time> at = st.ColumnTime(6);
  if (at.has_value()) {
    out->detected_at = std::move(at).value();
  } else {
    st.ColumnTextInto(6, &out->detected_at_unreadable);
    // A NULL or empty text still has to read as "unreadable".
    if (out->detected_at_unreadable.empty()) out->detected_at_unreadable = "NULL";
  }
  out->synced = st.ColumnInt(7) == 1;
  return Status::Ok();
}

// Steps through every row, reading each with `read` into a fresh record.
template <typename T>
Status readAll(Statement* st, Status (*read)(const Statement&, T*), std::vector<T>* out) {
  // Rows read before a failure stay in `out`; the callers here return the error in place of the
  // vector, so a partial list does not get out. The record is declared inside the loop because it
  // is moved from at the end and because readAnomaly needs a fresh one.
  while (true) {
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    T rec;
    if (Status s = read(*st, &rec); !s.ok()) return s;
    out->push_back(std::move(rec));
  }
}

// A single COUNT(*) result.
Status readCount(Statement* st, int64_t* count) {
  Result<bool> row = st->Step();
  if (!row.has_value()) return row.error();
  *count = *row ? st->ColumnInt(0) : 0;
  return Status::Ok();
}

}  // namespace

// Opens the file's own row reader to the reads in operator_ops.cpp, so Get and Find treat an
// unreadable time just as the lists here do.
Status internal::ReadAnomalyRow(const Statement& st, Anomaly* out) { return readAnomaly(st, out); }

std::string ToJson(const Anomaly& a) { return AnomalyJson(a); }

std::string ToJson(const std::vector<Anomaly>& list) { return AnomalyListJson(list); }

// Names neither an id nor collected_at, so both are left to the table's definition and a caller
// cannot set them.
Status Store::SaveSnapshot(const std::string& collector, const std::string& data) {
  return withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "INSERT INTO snapshots (collector, data_json) VALUES (?, ?)");
    if (!st.has_value()) return st.error();
    return st->Text(collector).Text(data).Run();
  });
}

// Holds the whole history of the collector in memory, in id order; ForEachSnapshot goes through
// the same rows one at a time. A collector without snapshots gives an empty vector, not an error.
Result<std::vector<Snapshot>> Store::GetSnapshots(const std::string& collector) {
  std::vector<Snapshot> out;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st =
        Statement::Prepare(db, std::string(kSnapshotColumns) + "WHERE collector = ? ORDER BY id");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    return readAll(&*st, readSnapshot, &out);
  });
  if (!s.ok()) return s;
  return out;
}

Status Store::ForEachSnapshot(const std::string& collector,
                              const std::function<Status(const Snapshot&)>& fn) {
  // Starting after 0 takes in every positive id, which makes this the full walk.
  return ForEachSnapshotAfter(collector, 0, fn);
}

// Calls `fn` in id order for snapshots with an id above `after_id`: with ids 3, 5 and 9 and
// after_id 5 it sees only 9, so a caller can resume from the last id it handled. `fn` runs inside
// withConn while the SELECT is still open.
Status Store::ForEachSnapshotAfter(const std::string& collector, int64_t after_id,
                                   const std::function<Status(const Snapshot&)>& fn) {
  return withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(
        db, std::string(kSnapshotColumns) + "WHERE collector = ? AND id > ? ORDER BY id");
    if (!st.has_value()) return st.error();
    st->Text(collector).Int(after_id);
    Snapshot snap;  // reused: its buffers grow once to the largest row
    while (true) {
      Result<bool> row = st->Step();
      if (!row.has_value()) return row.error();
      if (!*row) return Status::Ok();
      if (Status s = readSnapshot(*st, &snap); !s.ok()) return s;
      // The first error from `fn` ends the walk and is returned unchanged. The reference it
      // receives is good for that call only, since the next row overwrites `snap`; whatever it
      // wants to keep it must copy.
      if (Status s = fn(snap); !s.ok()) return s;
    }
  });
}

// Latest means the highest id, not the latest collected_at. An empty optional says the collector
// has no snapshot, which keeps that case apart from a failed read.
Result<std::optional<Snapshot>> Store::GetLatestSnapshot(const std::string& collector) {
  std::optional<Snapshot> out;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(
        db, std::string(kSnapshotColumns) + "WHERE collector = ? ORDER BY id DESC LIMIT 1");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    Snapshot snap;
    if (Status r = readSnapshot(*st, &snap); !r.ok()) return r;
    out = std::move(snap);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

Result<int64_t> Store::GetSnapshotCount(const std::string& collector) {
  int64_t count = 0;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "SELECT COUNT(*) FROM snapshots WHERE collector = ?");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    return readCount(&*st, &count);
  });
  if (!s.ok()) return s;
  return count;
}

// Inserts the baseline or updates the one already there. The update leaves out first_seen, so
// b.first_seen counts only on the first save and later values are ignored. snapshot_count is
// replaced, not added to: saving 7 and then 8 leaves 8, so the caller must pass the full total.
Status Store::SaveBaseline(const Baseline& b) {
  return withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(
        db,
        "INSERT INTO baseline (collector, data_json, snapshot_count, first_seen, last_updated) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(collector) DO UPDATE SET "
        "data_json = excluded.data_json, snapshot_count = excluded.snapshot_count, "
        "last_updated = excluded.last_updated");
    if (!st.has_value()) return st.error();
    return st->Text(b.collector)
        .Text(b.data)
        .Int(b.snapshot_count)
        .Time(b.first_seen)
        .Time(b.last_updated)
        .Run();
  });
}

// Reads one row at most: the upsert in SaveBaseline relies on collector being unique. No baseline
// gives an empty optional with a successful status.
Result<std::optional<Baseline>> Store::GetBaseline(const std::string& collector) {
  std::optional<Baseline> out;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, std::string(kBaselineColumns) + " WHERE collector = ?");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    Baseline b;
    if (Status r = readBaseline(*st, &b); !r.ok()) return r;
    out = std::move(b);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

// Has no ORDER BY, so callers must not rely on the order of the baselines.
Result<std::vector<Baseline>> Store::GetAllBaselines() {
  std::vector<Baseline> out;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, kBaselineColumns);
    if (!st.has_value()) return st.error();
    return readAll(&*st, readBaseline, &out);
  });
  if (!s.ok()) return s;
  return out;
}

// Saving an id that is already stored succeeds and changes nothing: the first version of the row
// stays, even if other fields differ now. That makes it harmless to repeat a save whose outcome is
// unclear.
Status Store::SaveAnomaly(const Anomaly& a) {
  return withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(
        db,
        "INSERT OR IGNORE INTO anomalies (id, collector, anomaly_type, severity, summary, "
        "details_json, detected_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!st.has_value()) return st.error();
    st->Text(a.id)
        .Text(a.collector)
        .Text(a.type)
        .Text(a.severity)
        .Text(a.summary)
        .Text(a.details)
        .Time(a.detected_at);
    // Snapshots may lose their last commits on a power loss (they are taken
    // again next scan); a finding may not. The log is synced for this one
    // commit, then the connection goes back to its setting.
    Result<int64_t> level = internal::SynchronousLevel(db);
    if (!level.has_value()) return level.error();
    // Only a weaker setting is raised. With SQLite's levels, NORMAL (1) goes up to FULL (2) and
    // back, while FULL and EXTRA (3) stay as they are. SQLite does not change this level inside a
    // transaction, so when a raise is needed this must not run within one.
    const bool raise = *level < internal::kSynchronousFull;
    if (raise) {
      if (Status s = internal::SetSynchronous(db, internal::kSynchronousFull); !s.ok()) return s;
    }
    // The result is held back rather than returned at once, because the old level has to be
    // restored after a failed insert as well; otherwise later snapshot writes would keep paying
    // for the full sync.
    Status saved = st->Run();
    if (saved.ok()) adjustAnomalyCount(sqlite3_changes(db));  // 0 for an id stored already
    if (raise) {
      Status back = internal::SetSynchronous(db, *level);
      // A failed insert takes precedence over a failed restore. If only the restore fails, the
      // caller gets an error although the row is already stored.
      if (saved.ok() && !back.ok()) return back;
    }
    return saved;
  });
}

// Rows keep coming back from here until MarkAnomaliesSynced sets their flag. SQLite takes a
// negative limit as no limit, and 0 gives an empty list.
Result<std::vector<Anomaly>> Store::GetUnsyncedAnomalies(int64_t limit) {
  std::vector<Anomaly> out;
  Status s = withConn([&](sqlite3* db) -> Status {
    // rowid order is the order of insertion: the anomalies table is never
    // written but by SaveAnomaly, and the index on synced keeps rowid order
    // within synced = 0.
    auto st = Statement::Prepare(db,
                                 "SELECT id, collector, anomaly_type, severity, summary, "
                                 "details_json, detected_at, synced FROM anomalies "
                                 "WHERE synced = 0 ORDER BY rowid LIMIT ?");
    if (!st.has_value()) return st.error();
    st->Int(limit);
    return readAll(&*st, readAnomaly, &out);
  });
  if (!s.ok()) return s;
  return out;
}

// Marks all the ids in one transaction, or none of them, and returns how many rows really changed.
// An unknown id, a repeated one or one already synced adds 0: for a, a, b with b synced before,
// the result is 1.
Result<int64_t> Store::MarkAnomaliesSynced(const std::vector<std::string>& ids) {
  int64_t changed = 0;
  Status s = withConn([&](sqlite3* db) -> Status {
    if (Status b = internal::Exec(db, "BEGIN IMMEDIATE"); !b.ok()) return b;
    // The inner lambda gathers every way to fail after BEGIN, the COMMIT included, so that a
    // single place below rolls back. A COMMIT that fails because the database is busy leaves the
    // transaction open, and the next BEGIN on this connection would then fail.
    Status body = [&]() -> Status {
      auto st =
          Statement::Prepare(db, "UPDATE anomalies SET synced = 1 WHERE id = ? AND synced = 0");
      if (!st.has_value()) return st.error();
      for (const std::string& id : ids) {
        // One prepared statement serves all ids. SQLite refuses to bind a new value to a statement
        // that has been stepped and not reset, so the reset comes before the binding.
        st->Reset();
        st->Text(id);
        if (Status r = st->Run(); !r.ok()) return r;
        changed += sqlite3_changes(db);
      }
      return internal::Exec(db, "COMMIT");
    }();
    if (!body.ok()) {
      changed = 0;
      (void)internal::Exec(db, "ROLLBACK");
    }
    return body;
  });
  if (!s.ok()) return s;
  return changed;
}

// Counts afresh on each call; the cached number in GetAnomalyCount covers the whole table and says
// nothing about the synced flag.
Result<int64_t> Store::GetUnsyncedAnomalyCount() {
  int64_t count = 0;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "SELECT COUNT(*) FROM anomalies WHERE synced = 0");
    if (!st.has_value()) return st.error();
    return readCount(&*st, &count);
  });
  if (!s.ok()) return s;
  return count;
}

// Orders by the stored text of detected_at, so rows written in one zone come newest first; rows
// from different zones are ordered by their wall clocks.
Result<std::vector<Anomaly>> Store::GetRecentAnomalies(int64_t limit) {
  std::vector<Anomaly> out;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db,
                                 "SELECT id, collector, anomaly_type, severity, summary, "
                                 "details_json, detected_at, synced FROM anomalies "
                                 "ORDER BY detected_at DESC LIMIT ?");
    if (!st.has_value()) return st.error();
    st->Int(limit);
    return readAll(&*st, readAnomaly, &out);
  });
  if (!s.ok()) return s;
  return out;
}

// Returns a cached count while the table cannot have changed unnoticed. SQLite's data_version
// moves when another connection commits, but not for commits of this one, which is why SaveAnomaly
// passes its own inserts to adjustAnomalyCount. Any new code here that adds or deletes anomalies
// has to do the same.
Result<int64_t> Store::GetAnomalyCount() {
  int64_t count = 0;
  Status s = withConn([&](sqlite3* db) -> Status {
    // The version is read before the count, and the order matters. If another connection commits
    // in between, the newer count is stored under the older version and the next call simply
    // counts again. The other way round, an old count could be stored under the new version and
    // stay.
    auto version = Statement::Prepare(db, "PRAGMA data_version");
    if (!version.has_value()) return version.error();
    int64_t data_version = 0;
    if (Status v = readCount(&*version, &data_version); !v.ok()) return v;
    if (anomaly_count_.known && anomaly_count_.data_version == data_version) {
      count = anomaly_count_.rows;
      return Status::Ok();
    }
    auto st = Statement::Prepare(db, "SELECT COUNT(*) FROM anomalies");
    if (!st.has_value()) return st.error();
    if (Status c = readCount(&*st, &count); !c.ok()) return c;
    anomaly_count_ = {true, count, data_version};
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return count;
}

// Looks for an anomaly with the same collector, type and summary within the window; all three must
// match exactly, so a summary that differs in one character counts as new. The comparison is
// strict: a row whose text equals the cutoff is no longer recent.
Result<bool> Store::HasRecentAnomaly(const std::string& collector, const std::string& type,
                                     const std::string& summary, util::Duration window) {
  int64_t count = 0;
  Status s = withConn([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db,
                                 "SELECT COUNT(*) FROM anomalies WHERE collector = ? AND "
                                 "anomaly_type = ? AND summary = ? AND detected_at > ?");
    if (!st.has_value()) return st.error();
    // detected_at comes from the clock in the local zone; the cutoff must
    // be local text to compare in time order.
    st->Text(collector).Text(type).Text(summary).Time(
        internal::CutoffBefore(window, /*utc=*/false));
    return readCount(&*st, &count);
  });
  if (!s.ok()) return s;
  return count > 0;
}

}  // namespace quorvik::storage

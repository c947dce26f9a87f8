// The baseline table and the running folds of the learning period, with
// the learning snapshot saved together with its collector's fold in one
// transaction.
#include "storage/baselines.h"

#include <sqlite3.h>

#include "storage/connection.h"
#include "storage/statement.h"

namespace quorvik::storage {

namespace {

using internal::DbError;
using internal::Statement;

// readBaseline reads these columns by position, so a change of order here needs the same change
// there. Get appends a WHERE clause to this text; GetAll runs it as it is.
constexpr const char* kBaselineColumns =
    "SELECT collector, data_json, snapshot_count, first_seen, last_updated FROM baseline";

// Text and count are filled before the times are parsed, so on an error `out` is half written and
// must be dropped, as Get does with its local record.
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

// For SQL without parameters whose rows, if any, are not wanted: no callback is passed.
Status exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status::Ok() : DbError(db, rc);
}

// Runs `fn` inside a write transaction: committed when it succeeds, rolled
// back otherwise. BEGIN IMMEDIATE takes the write lock at once, so a busy
// file fails before anything is written.
Status inTransaction(sqlite3* db, const std::function<Status()>& fn) {
  // When BEGIN fails no transaction is open, so `fn` is not run and there is nothing to roll back.
  if (Status s = exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  Status s = fn();
  // A failed COMMIT replaces the status, but the result of ROLLBACK is ignored so that the caller
  // sees the first error. The autocommit test below is needed because SQLite ends the transaction
  // by itself on some errors, such as a full disk, and a ROLLBACK would then fail.
  if (s.ok()) s = exec(db, "COMMIT");
  // A failed COMMIT leaves the transaction open; roll it back so the
  // connection is usable again.
  if (!s.ok() && !sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
  return s;
}

// Picks and binds one of three statements without running it. Each changes one row when the stored
// fold is in the state the step expects and none otherwise; SaveSnapshotFolded tells the two apart
// by the change count.
Result<Statement> prepareFoldStep(sqlite3* db, const std::string& collector, int64_t id,
                                  const FoldStep& step) {
  // No fold is expected. If one exists after all, DO NOTHING leaves it alone and the change count
  // is 0.
  if (step.expected_last_id == 0) {
    auto st = Statement::Prepare(
        db,
        "INSERT INTO running_folds (collector, snapshot_count, first_snapshot_id, "
        "last_snapshot_id, first_seen, data_json) VALUES (?, ?, ?, ?, "
        "(SELECT collected_at FROM snapshots WHERE id = ?), ?) ON CONFLICT(collector) DO NOTHING");
    if (!st.has_value()) return st.error();
    // The new row is both first and last in the fold, and the third id feeds the subquery that
    // copies its collected_at. That lookup works because the snapshot was inserted earlier in the
    // same transaction.
    st->Text(collector)
        .Int(step.snapshot_count)
        .Int(id)
        .Int(id)
        .Int(id)
        .Text(step.data != nullptr ? *step.data : std::string());
    return st;
  }
  // The expected id is tested in the UPDATE itself, so check and write cannot be separated. With
  // expected_last_id 7 and new id 9, the row moves to 9 only if it still holds 7; if another
  // process moved it to 8, nothing matches.
  if (step.data != nullptr) {
    auto st = Statement::Prepare(db,
                                 "UPDATE running_folds SET snapshot_count = ?, "
                                 "last_snapshot_id = ?, data_json = ? "
                                 "WHERE collector = ? AND last_snapshot_id = ?");
    if (!st.has_value()) return st.error();
    st->Int(step.snapshot_count)
        .Int(id)
        .Text(*step.data)
        .Text(collector)
        .Int(step.expected_last_id);
    return st;
  }
  // Most snapshots add nothing new: only the count and the mark move.
  auto st = Statement::Prepare(db,
                               "UPDATE running_folds SET snapshot_count = ?, last_snapshot_id = ? "
                               "WHERE collector = ? AND last_snapshot_id = ?");
  if (!st.has_value()) return st.error();
  st->Int(step.snapshot_count).Int(id).Text(collector).Int(step.expected_last_id);
  return st;
}

}  // namespace

// first_seen is bound on every call but is missing from the DO UPDATE list, so it takes effect
// only when the row is new.
Status Baselines::Save(const Baseline& b) {
  return conn_.Run([&](sqlite3* db) -> Status {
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

Result<std::optional<Baseline>> Baselines::Get(const std::string& collector) {
  // The callback returns only a Status, so the record leaves through `out`.
  std::optional<Baseline> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, std::string(kBaselineColumns) + " WHERE collector = ?");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    // No row is a success with `out` left empty, which callers can tell from a failed read.
    if (!*row) return Status::Ok();
    Baseline b;
    if (Status r = readBaseline(*st, &b); !r.ok()) return r;
    out = std::move(b);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

Result<std::vector<Baseline>> Baselines::GetAll() {
  std::vector<Baseline> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, kBaselineColumns);
    if (!st.has_value()) return st.error();
    return internal::ReadAll(&*st, readBaseline, &out);
  });
  // Rows read before a failure are discarded; the caller gets the whole list or an error.
  if (!s.ok()) return s;
  return out;
}

Result<Baselines::FoldedSave> Baselines::SaveSnapshotFolded(const std::string& collector,
                                                            const std::string& data,
                                                            const FoldStep& step) {
  FoldedSave out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    return inTransaction(db, [&]() -> Status {
      auto st =
          Statement::Prepare(db, "INSERT INTO snapshots (collector, data_json) VALUES (?, ?)");
      if (!st.has_value()) return st.error();
      if (Status r = st->Text(collector).Text(data).Run(); !r.ok()) return r;
      // Must be read before the fold step runs, since an INSERT into running_folds can replace the
      // connection's last rowid.
      out.id = sqlite3_last_insert_rowid(db);
      auto fold = prepareFoldStep(db, collector, out.id, step);
      if (!fold.has_value()) return fold.error();
      if (Status r = fold->Run(); !r.ok()) return r;
      // Zero changes means the stored fold did not match. That is not an error: returning Ok
      // commits the snapshot without a fold step, whereas an error from the fold statement rolls
      // the snapshot back too.
      out.folded = sqlite3_changes(db) == 1;
      return Status::Ok();
    });
  });
  // `out.id` may already name a row that was rolled back, so it is not returned on failure.
  if (!s.ok()) return s;
  return out;
}

Result<std::optional<RunningFold>> Baselines::GetRunningFold(const std::string& collector,
                                                             bool with_data) {
  std::optional<RunningFold> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    // data_json is added last so that columns 0 to 4 keep their positions whether or not it is
    // selected. EXISTS yields 1 or 0, which becomes first_row_kept below.
    auto st = Statement::Prepare(
        db, std::string("SELECT snapshot_count, first_snapshot_id, last_snapshot_id, first_seen, "
                        "EXISTS (SELECT 1 FROM snapshots WHERE id = first_snapshot_id)") +
                (with_data ? ", data_json" : "") + " FROM running_folds WHERE collector = ?");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    RunningFold f;
    f.collector = collector;
    f.snapshot_count = st->ColumnInt(0);
    f.first_snapshot_id = st->ColumnInt(1);
    f.last_snapshot_id = st->ColumnInt(2);
    Result<util::Time> first = st->ColumnTime(3);
    if (!first.has_value()) return first.error();
    f.first_seen = std::move(first).value();
    f.first_row_kept = st->ColumnInt(4) != 0;
    if (with_data) st->ColumnTextInto(5, &f.data);
    out = std::move(f);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

// Unlike a fold step, this overwrites the stored fold without comparing last_snapshot_id. On an
// update first_snapshot_id and first_seen both stay as stored, so they keep describing the same
// row.
Status Baselines::SaveRunningFold(const RunningFold& f) {
  return conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(
        db,
        "INSERT INTO running_folds (collector, snapshot_count, first_snapshot_id, "
        "last_snapshot_id, first_seen, data_json) VALUES (?, ?, ?, ?, "
        "(SELECT collected_at FROM snapshots WHERE id = ?), ?) ON CONFLICT(collector) DO UPDATE "
        "SET snapshot_count = excluded.snapshot_count, last_snapshot_id = "
        "excluded.last_snapshot_id, data_json = excluded.data_json");
    if (!st.has_value()) return st.error();
    // first_snapshot_id is bound twice, once as the column and once for the collected_at subquery,
    // which gives NULL if that snapshot is gone.
    return st->Text(f.collector)
        .Int(f.snapshot_count)
        .Int(f.first_snapshot_id)
        .Int(f.last_snapshot_id)
        .Int(f.first_snapshot_id)
        .Text(f.data)
        .Run();
  });
}

// Deleting a fold that does not exist succeeds.
Status Baselines::DeleteRunningFold(const std::string& collector) {
  return conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "DELETE FROM running_folds WHERE collector = ?");
    if (!st.has_value()) return st.error();
    return st->Text(collector).Run();
  });
}

Status Baselines::DropRunningFolds() {
  return conn_.Run([&](sqlite3* db) -> Status { return exec(db, "DELETE FROM running_folds"); });
}

Status Baselines::Reset() {
  // The running folds go first: folds without their rows would be taken
  // up again by the next learning period.
  for (const char* sql :
       {"DELETE FROM running_folds", "DELETE FROM baseline", "DELETE FROM snapshots"}) {
    // Each DELETE is its own Run call outside a shared transaction, so earlier deletions stay in
    // place when a later one fails, and other operations may run in between. Calling Reset again
    // finishes the work, as deleting from an empty table succeeds.
    Status s = conn_.Run([&](sqlite3* db) -> Status {
      auto st = Statement::Prepare(db, sql);
      if (!st.has_value()) return st.error();
      return st->Run();
    });
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace quorvik::storage

// The snapshots table.
#include "storage/snapshots.h"

#include <sqlite3.h>

#include "storage/connection.h"
#include "storage/statement.h"

namespace quorvik::storage {

namespace {

using internal::Statement;

// readSnapshot reads these columns by position, so their order must match its indexes 0 to 3. The
// trailing space lets callers append a WHERE clause directly.
constexpr const char* kSnapshotColumns =
    "SELECT id, collector, data_json, collected_at FROM snapshots ";
// Fills out from the current row. The time is decoded last, so on an error id, collector and data
// are already overwritten and out must not be used.
Status readSnapshot(const Statement& st, Snapshot* out) {
  out->id = st.ColumnInt(0);
  st.ColumnTextInto(1, &out->collector);
  st.ColumnTextInto(2, &out->data);
  Result<util::Time> at = st.ColumnTime(3);
  if (!at.has_value()) return at.error();
  out->collected_at = std::move(at).value();
  return Status::Ok();
}

}  // namespace

// Names only two columns, which leaves id and collected_at to the table. The values are bound, so
// quotes in the JSON need no escaping.
Status Snapshots::Save(const std::string& collector, const std::string& data) {
  return conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "INSERT INTO snapshots (collector, data_json) VALUES (?, ?)");
    if (!st.has_value()) return st.error();
    return st->Text(collector).Text(data).Run();
  });
}

// One row with an unreadable time fails the whole call, and the rows gathered so far are dropped.
Result<std::vector<Snapshot>> Snapshots::GetAll(const std::string& collector) {
  std::vector<Snapshot> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st =
        Statement::Prepare(db, std::string(kSnapshotColumns) + "WHERE collector = ? ORDER BY id");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    return internal::ReadAll(&*st, readSnapshot, &out);
  });
  if (!s.ok()) return s;
  return out;
}

Status Snapshots::ForEach(const std::string& collector,
                          const std::function<Status(const Snapshot&)>& fn) {
  // Starting after 0 covers all rows as long as ids are positive.
  return ForEachAfter(collector, 0, fn);
}

Status Snapshots::ForEachAfter(const std::string& collector, int64_t after_id,
                               const std::function<Status(const Snapshot&)>& fn) {
  return conn_.Run([&](sqlite3* db) -> Status {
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
      // fn runs inside conn_.Run with the statement still open. The next row overwrites snap, so
      // fn must copy whatever it wants to keep.
      if (Status s = fn(snap); !s.ok()) return s;
    }
  });
}

Result<std::optional<Snapshot>> Snapshots::GetLatest(const std::string& collector) {
  std::optional<Snapshot> out;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(
        db, std::string(kSnapshotColumns) + "WHERE collector = ? ORDER BY id DESC LIMIT 1");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    // No row is a success that leaves out empty, which callers can tell apart from a failed read.
    if (!*row) return Status::Ok();
    Snapshot snap;
    // An unreadable newest row is returned as an error; there is no falling back to an older one.
    if (Status r = readSnapshot(*st, &snap); !r.ok()) return r;
    out = std::move(snap);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return out;
}

// Does not decode collected_at, so rows that GetAll would fail on are counted too.
Result<int64_t> Snapshots::Count(const std::string& collector) {
  int64_t count = 0;
  Status s = conn_.Run([&](sqlite3* db) -> Status {
    auto st = Statement::Prepare(db, "SELECT COUNT(*) FROM snapshots WHERE collector = ?");
    if (!st.has_value()) return st.error();
    st->Text(collector);
    return internal::ReadCount(&*st, &count);
  });
  if (!s.ok()) return s;
  return count;
}

}  // namespace quorvik::storage

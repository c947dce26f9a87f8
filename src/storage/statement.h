// Internal to the store: a prepared statement bound and stepped on the
// caller's connection, and SQLite failures turned into Status values. Used
// only with the connection held (Connection::Run), so never from two threads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/anomalies.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage::internal {

// The error of the last failed call on `db` with result code `rc`:
// sqlite3_errstr of the primary code, ": " + sqlite3_errmsg when that
// differs, " (N)", and " (SQLITE_BUSY)" for code 5. kDatabase, with the
// primary code in sys_errno(). `db` may be null (no message then).
Status DbError(sqlite3* db, int rc);

// Now minus `d`, in UTC or in the local zone. Time columns are compared as
// text, so a cutoff must be written in the zone of the values it meets: UTC
// for collected_at, local for detected_at. Any duration is accepted.
util::Time CutoffBefore(util::Duration d, bool utc);

// Runs `sql` (statements without parameters or rows). Failure: DbError.
Status Exec(sqlite3* db, const char* sql);

// The connection's PRAGMA synchronous level (0 OFF, 1 NORMAL, 2 FULL,
// 3 EXTRA), and setting it. Only outside a transaction.
inline constexpr int64_t kSynchronousFull = 2;
Result<int64_t> SynchronousLevel(sqlite3* db);
Status SetSynchronous(sqlite3* db, int64_t level);

class Statement {
 public:
  // Prepares `sql` (one statement). Failure: DbError.
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept
      : db_(o.db_), stmt_(o.stmt_), next_(o.next_), bind_rc_(o.bind_rc_) {
    o.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Bind the next parameter, left to right. A bind failure is reported by
  // the next Step.
  Statement& Text(std::string_view s);
  Statement& Int(int64_t v);
  // As stored time text.
  Statement& Time(const util::Time& t);

  // true: a row is ready; false: done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Run();
  // Rewinds for another run: clears the bindings, the next Text/Int binds
  // the first parameter again.
  void Reset();

  std::string ColumnText(int col) const;
  // Into `out`, reusing its buffer (a walk over large rows allocates once).
  void ColumnTextInto(int col, std::string* out) const;
  int64_t ColumnInt(int col) const;
  // A DATE/DATETIME/TIMESTAMP column holding text, read by the time-text
  // rules. NULL, numbers and unreadable text fail with an error naming the
  // column.
  Result<util::Time> ColumnTime(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void noteBind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int next_ = 1;
  int bind_rc_ = SQLITE_OK;
};

// Steps through every row, reading each with `read` into a fresh record.
template <typename T>
Status ReadAll(Statement* st, Status (*read)(const Statement&, T*), std::vector<T>* out) {
  while (true) {
    Result<bool> row = st->Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
    T rec;
    if (Status s = read(*st, &rec); !s.ok()) return s;
    out->push_back(std::move(rec));
  }
}

// A single COUNT(*) result (0 without a row).
inline Status ReadCount(Statement* st, int64_t* count) {
  Result<bool> row = st->Step();
  if (!row.has_value()) return row.error();
  *count = *row ? st->ColumnInt(0) : 0;
  return Status::Ok();
}

// Reads the current row of "SELECT id, collector, anomaly_type, severity,
// summary, details_json, detected_at, synced" into `out` (anomalies.cpp).
Status ReadAnomalyRow(const Statement& st, Anomaly* out);

}  // namespace quorvik::storage::internal

/*
 * Wraps SQLite's C calls so that failures come back as Status values instead of raw result codes.
 * A Statement owns its prepared handle and finalizes it on destruction. Parameters are bound left
 * to right, Step moves to a row, and the Column methods read that row, so they are meaningful only
 * after Step has returned true. Reset must come between two runs of one statement. Bind errors are
 * held back until Step, which lets bind calls be chained.
 */
#include "storage/statement.h"

#include <fmt/format.h>
#include <strings.h>

#include "storage/timetext.h"

namespace quorvik::storage::internal {

Status DbError(sqlite3* db, int rc) {
  // Connections may report extended codes (SQLITE_CANTOPEN_ISDIR and the
  // like); the text and the code callers test are the primary ones.
  const int code = rc & 0xff;
  std::string msg = sqlite3_errstr(code);
  // The detail is added only when it says more than the generic text: a plain busy error gives
  // "database is locked (5) (SQLITE_BUSY)", without the phrase twice.
  if (db != nullptr) {
    const char* detail = sqlite3_errmsg(db);
    if (detail != nullptr && msg != detail) {
      msg += ": ";
      msg += detail;
    }
  }
  msg += fmt::format(" ({})", code);
  if (code == SQLITE_BUSY) msg += " (SQLITE_BUSY)";
  return Status::Error(ErrorCode::kDatabase, std::move(msg), code);
}

util::Time CutoffBefore(util::Duration d, bool utc) {
  util::Time now = util::Now();
  // Division and remainder truncate toward zero, so a negative duration can push nsec past one
  // second, hence the carry both ways. With nsec 200000000 and d of 1.5 s, nsec becomes
  // -300000000, then 700000000 with one more second borrowed.
  int64_t sec = now.unix_sec - d / util::kSecond;
  int64_t nsec = static_cast<int64_t>(now.nsec) - d % util::kSecond;
  if (nsec < 0) {
    nsec += util::kSecond;
    --sec;
  } else if (nsec >= util::kSecond) {
    nsec -= util::kSecond;
    ++sec;
  }
  auto ns = static_cast<int32_t>(nsec);
  return utc ? util::InUTC(sec, ns) : util::InLocal(sec, ns);
}

Status Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return DbError(db, rc);
  return Status::Ok();
}

Result<int64_t> SynchronousLevel(sqlite3* db) {
  auto st = Statement::Prepare(db, "PRAGMA synchronous");
  if (!st.has_value()) return st.error();
  Result<bool> row = st->Step();
  if (!row.has_value()) return row.error();
  return *row ? st->ColumnInt(0) : kSynchronousFull;
}

Status SetSynchronous(sqlite3* db, int64_t level) {
  // A small integer of our own, never outside text: safe to format in.
  return Exec(db, fmt::format("PRAGMA synchronous={}", level).c_str());
}

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Built before the finalize, while the connection still holds this failure's message.
    Status err = DbError(db, rc);
    sqlite3_finalize(stmt);
    return err;
  }
  return Statement(db, stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::noteBind(int rc) {
  // The first failure is kept, and the position advances even then, so later values still go to
  // their own parameters.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  ++next_;
}

Statement& Statement::Text(std::string_view s) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL;
  // the empty text must stay text.
  const char* p = s.data() != nullptr ? s.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes; Time passes a temporary string that is gone
  // before Step runs.
  noteBind(sqlite3_bind_text64(stmt_, next_, p, s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::Int(int64_t v) {
  noteBind(sqlite3_bind_int64(stmt_, next_, v));
  return *this;
}

Statement& Statement::Time(const util::Time& t) { return Text(FormatStoredTime(t)); }

Result<bool> Statement::Step() {
  if (bind_rc_ != SQLITE_OK) return DbError(db_, bind_rc_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return DbError(db_, rc);
}

Status Statement::Run() {
  while (true) {
    Result<bool> row = Step();
    if (!row.has_value()) return row.error();
    if (!*row) return Status::Ok();
  }
}

void Statement::Reset() {
  // The result can be ignored: it only repeats an error the last Step already returned.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  next_ = 1;
  bind_rc_ = SQLITE_OK;
}

std::string Statement::ColumnText(int col) const {
  std::string out;
  ColumnTextInto(col, &out);
  return out;
}

void Statement::ColumnTextInto(int col, std::string* out) const {
  // Text is fetched before the byte count, so the count describes the UTF-8 form. Using it keeps
  // embedded NULs.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) {
    out->clear();
  } else {
    out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
}

int64_t Statement::ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }

Result<util::Time> Statement::ColumnTime(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  std::string column = name != nullptr ? name : fmt::format("#{}", col);
  const char* decl = sqlite3_column_decltype(stmt_, col);
  bool time_type =
      decl != nullptr && (strcasecmp(decl, "DATE") == 0 || strcasecmp(decl, "DATETIME") == 0 ||
                          strcasecmp(decl, "TIMESTAMP") == 0);
  // The type is checked before ColumnText, since a text conversion would make it unreliable. An
  // expression such as MAX(detected_at) has no declared type and fails here.
  if (!time_type || sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return Status::Error(ErrorCode::kParse,
                         fmt::format("column {}: value is not a time text", column));
  }
  Result<util::Time> t = ParseTimeText(ColumnText(col));
  if (!t.has_value()) return Status::Wrap(fmt::format("column {}", column), t.error());
  return t;
}

}  // namespace quorvik::storage::internal

#include "storage/connection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "storage/statement.h"
#include "util/text.h"

namespace quorvik::storage {

namespace {

using internal::DbError;
using internal::Statement;

constexpr int64_t kBusyTimeoutMs = 5000;

// Other tools read this file: the schema text stays exactly as it is, and
// only grows. idx_anomalies_repeat serves the detector's repeat check (one
// seek per candidate however many anomalies the last hour holds); a file
// made by an older version gets it at its next open.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collector TEXT NOT NULL,
    data_json TEXT NOT NULL,
    collected_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_snapshots_collector ON snapshots(collector);
CREATE INDEX IF NOT EXISTS idx_snapshots_time ON snapshots(collected_at DESC);
CREATE TABLE IF NOT EXISTS baseline (
    collector TEXT PRIMARY KEY,
    data_json TEXT NOT NULL,
    snapshot_count INTEGER DEFAULT 0,
    first_seen DATETIME,
    last_updated DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS anomalies (
    id TEXT PRIMARY KEY,
    collector TEXT NOT NULL,
    anomaly_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    summary TEXT NOT NULL,
    details_json TEXT NOT NULL,
    detected_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    synced INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_anomalies_synced ON anomalies(synced);
CREATE INDEX IF NOT EXISTS idx_anomalies_time ON anomalies(detected_at DESC);
CREATE INDEX IF NOT EXISTS idx_anomalies_repeat
    ON anomalies(collector, anomaly_type, summary, detected_at);
CREATE TABLE IF NOT EXISTS state (
    key TEXT PRIMARY KEY,
    value TEXT
);
)sql";

// Tables added after the first schema: created the same way, beside it.
// acceptances: one row per anomaly an operator accepted into a baseline;
// the agent logs each at its next scan. running_folds: the baseline being
// built by each collector while the agent learns; its small columns come
// first, so reading them skips the large record text.
constexpr const char* kLaterSchema = R"sql(
CREATE TABLE IF NOT EXISTS acceptances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    anomaly_id TEXT NOT NULL,
    collector TEXT NOT NULL,
    anomaly_type TEXT NOT NULL,
    summary TEXT NOT NULL,
    accepted_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_acceptances_anomaly ON acceptances(anomaly_id);
CREATE TABLE IF NOT EXISTS running_folds (
    collector TEXT PRIMARY KEY,
    snapshot_count INTEGER NOT NULL,
    first_snapshot_id INTEGER NOT NULL,
    last_snapshot_id INTEGER NOT NULL,
    first_seen DATETIME,
    data_json TEXT NOT NULL
);
)sql";

// Connection settings first (so the schema itself already waits on a busy
// file), then the schema; each statement commits by itself.
Status migrate(sqlite3* db) {
  int rc = sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeoutMs));
  if (rc != SQLITE_OK) return DbError(db, rc);
  // A new file gives freed pages back after each clean-up. This must come
  // before anything writes the file's first page (the switch to WAL does);
  // on a file that exists already it changes nothing (a VACUUM converts it).
  rc = sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return DbError(db, rc);
  Result<Statement> wal = Statement::Prepare(db, "PRAGMA journal_mode=WAL");
  if (!wal.has_value()) return wal.error();
  Result<bool> row = wal->Step();
  if (!row.has_value()) return row.error();
  // The pragma answers with the mode now in force: a file system without
  // shared memory keeps the rollback journal.
  const bool in_wal = *row && wal->ColumnText(0) == "wal";
  if (Status s = wal->Run(); !s.ok()) return s;
  if (in_wal) {
    // Each statement commits by itself, and a full sync of the log at every
    // commit costs several milliseconds per snapshot. In WAL mode NORMAL
    // syncs at checkpoints only: a commit survives a crash of the process,
    // the file can never be corrupted, and only the commits since the last
    // checkpoint may be lost when the machine loses power. With a rollback
    // journal NORMAL could corrupt the file on power loss, so it stays FULL.
    rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return DbError(db, rc);
  }
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return DbError(db, rc);
  rc = sqlite3_exec(db, kLaterSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return DbError(db, rc);
  return Status::Ok();
}

// "<path>: <cause>": a database error that names its file.
Status namePath(const std::string& path, const Status& cause) {
  return Status::Wrap(util::EscapeControl(path), cause);
}

// "file:" URI of `path`: every byte outside the unreserved set and '/' is
// percent-encoded, so no character of the path can read as a URI parameter.
std::string fileURI(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A read-only handle to an existing file, checked by one read of the
// schema so that a file it cannot read fails here.
Result<sqlite3*> openReader(const std::string& path, bool immutable) {
  std::string uri = fileURI(path) + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (db == nullptr) return DbError(nullptr, rc);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeoutMs));
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    Status err = DbError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  return db;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    // SQLite would silently open the file named by the text before the NUL.
    return Status::Wrap("open db", Status::Error("database path contains a NUL byte"));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (db == nullptr) return Status::Wrap("open db", namePath(path, DbError(nullptr, rc)));
  // Failing to open the file itself is reported as part of the first use of
  // the connection, the schema step, whatever point SQLite notices it at.
  Status s = rc == SQLITE_OK ? migrate(db) : DbError(db, rc);
  if (!s.ok()) {
    sqlite3_close_v2(db);
    return Status::Wrap("migrate", namePath(path, s));
  }
  return std::unique_ptr<Connection>(new Connection(db, path));
}

Result<std::unique_ptr<Connection>> Connection::OpenReadOnly(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Status::Wrap("open db", Status::Error("database path contains a NUL byte"));
  }
  struct stat wal;
  // Without its -wal file the database holds everything committed, and a
  // reader that cannot create the -shm index (a directory it may not write)
  // can only read it as an unchanging file. With a -wal file present the
  // reader shares the writer's index, read-only.
  const bool settled = ::stat((path + "-wal").c_str(), &wal) != 0 && errno == ENOENT;
  Result<sqlite3*> db = openReader(path, /*immutable=*/false);
  if (!db && settled && db.error().sys_errno() == SQLITE_CANTOPEN) {
    db = openReader(path, /*immutable=*/true);
  }
  if (!db) return Status::Wrap("open db", namePath(path, db.error()));
  return std::unique_ptr<Connection>(new Connection(*db, path));
}

namespace {

// The names of the tables the schema texts create.
std::vector<std::string> schemaTables() {
  static constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
  std::vector<std::string> names;
  for (std::string_view text : {std::string_view(kSchema), std::string_view(kLaterSchema)}) {
    for (size_t at = text.find(kCreate); at != std::string_view::npos;
         at = text.find(kCreate, at)) {
      at += kCreate.size();
      size_t end = text.find_first_of(" (\n", at);
      names.emplace_back(text.substr(at, end - at));
    }
  }
  return names;
}

// True when every table of this version is in the database.
bool hasEveryTable(sqlite3* db) {
  for (const std::string& name : schemaTables()) {
    Result<Statement> st =
        Statement::Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!st.has_value()) return false;
    st->Text(name);
    Result<bool> row = st->Step();
    if (!row.has_value() || !*row) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::OpenForReading(const std::string& path) {
  struct stat file;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &file) != 0) return Open(path);
  Result<std::unique_ptr<Connection>> reader = OpenReadOnly(path);
  if (reader && hasEveryTable((*reader)->db_)) return reader;
  Result<std::unique_ptr<Connection>> writer = Open(path);
  if (writer || !reader) return writer;
  return reader;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Connection::Run(const std::function<Status(sqlite3*)>& fn) {
  if (holder_.load() == std::this_thread::get_id()) {
    return Status::Error("store used from inside its own snapshot walk");
  }
  std::lock_guard<std::mutex> lock(mu_);
  holder_.store(std::this_thread::get_id());
  struct Release {
    std::atomic<std::thread::id>* holder;
    ~Release() { holder->store(std::thread::id()); }
  } release{&holder_};
  if (db_ == nullptr) return Status::Error("database is closed");
  Status s = fn(db_);
  // A database error names its file, so that a log line or a command's
  // error says which database failed.
  if (!s.ok() && s.code() == ErrorCode::kDatabase) return namePath(path_, s);
  return s;
}

Status Connection::Close() {
  if (holder_.load() == std::this_thread::get_id()) {
    return Status::Error("store used from inside its own snapshot walk");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Status::Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return DbError(db_, rc);
  db_ = nullptr;
  return Status::Ok();
}

void Connection::SetLockWaitBudget(util::Duration budget) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return;
  budget_left_ms_ = budget > 0 ? budget / util::kMillisecond : 0;
  sqlite3_busy_handler(db_, &Connection::budgetedBusy, this);
}

void Connection::ClearLockWaitBudget() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return;
  sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeoutMs));
}

int Connection::budgetedBusy(void* self, int count) {
  // The steps of SQLite's own busy timeout: short sleeps first, as most
  // locks are short.
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* conn = static_cast<Connection*>(self);
  if (count == 0) conn->statement_waited_ms_ = 0;
  int64_t delay = count < 12 ? kDelaysMs[count] : 100;
  delay = std::min({delay, kBusyTimeoutMs - conn->statement_waited_ms_, conn->budget_left_ms_});
  if (delay <= 0) return 0;  // give up: the statement fails with SQLITE_BUSY
  sqlite3_sleep(static_cast<int>(delay));
  conn->statement_waited_ms_ += delay;
  conn->budget_left_ms_ -= delay;
  return 1;
}

}  // namespace quorvik::storage

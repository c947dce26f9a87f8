/*
 * Runs the store against real database files in temporary directories: the ways of opening and
 * their exact error texts, the schema and connection settings, state values, retention, baseline
 * reset, and locking between connections, threads and processes. A typical test opens a store,
 * works through its State, Snapshots, Baselines or Anomalies part, then checks the result with raw
 * SQL. That SQL runs either on a second connection to the same file, which sees just what was
 * committed, or on the store's own handle, which is needed for per-connection settings. In the
 * lock tests the second connection must take the write lock before the store tries to write.
 */
#include "storage/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "storage/store_test_support.h"
#include "storage/timetext.h"
#include "testutil/testutil.h"

namespace quorvik::storage {
namespace {

using testing::RawDb;
using testing::ScopedTZ;
using testutil::TempDir;

// A failure of stat for whatever reason counts as absent, so a false result also covers a path
// whose parent directory is missing.
bool exists(const std::string& path) {
  // The word struct is needed because the function stat has the same name and hides the type.
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. A failed open is
// therefore recorded here but yields null, and the caller must check the pointer before using it.
std::unique_ptr<Store> mustOpen(const std::string& path) {
  auto s = Store::Open(path);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s.has_value() ? std::move(s).value() : nullptr;
}

// SQLite creates a missing file but not its missing parent directory, so the open fails with code
// 14, SQLITE_CANTOPEN. The test also checks that the store did not create the directory itself.
TEST(StoreOpenTest, MissingDirectoryFailsInMigrateAndLeavesNoFile) {
  TempDir dir;
  std::string path = dir.Join("data/quorvik.db");
  auto s = Store::Open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "migrate: " + path + ": unable to open database file (14)");
  EXPECT_EQ(s.error().code(), ErrorCode::kDatabase);
  // Root() reaches the error beneath the "migrate:" context, and for database errors sys_errno()
  // holds the SQLite result code, not an errno of the operating system.
  EXPECT_EQ(s.error().Root().sys_errno(), 14);
  EXPECT_FALSE(exists(dir.Join("data")));
  EXPECT_FALSE(exists(path));
}

TEST(StoreOpenTest, FileThatIsNoDatabase) {
  TempDir dir;
  // The file is longer than SQLite's 100-byte header but does not start with its signature. SQLite
  // reads the header at first use and not on opening, so the error turns up under "migrate:" and
  // not under "open db:".
  std::string path = dir.WriteFile("quorvik.db", std::string(4096, 'x'));
  auto s = Store::Open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "migrate: " + path + ": file is not a database (26)");
}

// The reporting commands read through a connection that can change
// nothing, and that works where the data directory cannot be written.
TEST(StoreOpenTest, ReadOnlyOpenReadsAndRefusesWrites) {
  TempDir dir;
  std::string path = dir.Join("quorvik.db");
  {
    // This store is destroyed at the end of the block, so the mode read further down must come
    // from the file through a new connection.
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->State().SetMode("monitoring").ok());
  }
  auto ro = Store::OpenReadOnly(path);
  ASSERT_TRUE(ro.has_value()) << ro.error().message();
  EXPECT_EQ((*ro)->path(), path);
  EXPECT_EQ((*ro)->State().Mode().value(), "monitoring");
  Status write = (*ro)->State().SetMode("learning");
  EXPECT_FALSE(write.ok());
  EXPECT_EQ(write.Root().sys_errno(), 8) << write.message();  // SQLITE_READONLY
  EXPECT_NE(write.message().find(path + ": attempt to write a readonly database"),
            std::string::npos)
      << write.message();
  // The refused write has left the stored value as it was.
  EXPECT_EQ((*ro)->State().Mode().value(), "monitoring");

  // A missing file is an error, not a new database.
  std::string missing = dir.Join("none.db");
  // The failure carries "open db:" here, while Store::Open reports the same SQLite error under
  // "migrate:".
  auto none = Store::OpenReadOnly(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "open db: " + missing + ": unable to open database file (14)");
  EXPECT_FALSE(exists(missing));
}

// The reports open a current database read-only; one an earlier version
// made gets the tables it lacks first; a missing one is created.
TEST(StoreOpenTest, OpenForReadingTakesTheSchemaOfThisVersion) {
  TempDir dir;
  std::string path = dir.Join("quorvik.db");
  ASSERT_TRUE(mustOpen(path));
  {
    auto current = Store::OpenForReading(path);
    ASSERT_TRUE(current.has_value()) << current.error().message();
    EXPECT_FALSE((*current)->State().SetMode("x").ok());  // read-only
  }
  // Dropping a table imitates a file made before that table existed. The read-only open cannot add
  // it, so OpenForReading has to bring the schema up to date first.
  ASSERT_EQ(RawDb(path).Exec("DROP TABLE acceptances"), 0);
  auto older = Store::OpenForReading(path);
  ASSERT_TRUE(older.has_value()) << older.error().message();
  // A count of 1 proves that the dropped table was put back during the open.
  EXPECT_EQ(RawDb::Query(StoreTestAccess::Handle(**older),
                         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'acceptances'"),
            "1");
  auto created = Store::OpenForReading(dir.Join("new.db"));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(exists(dir.Join("new.db")));
}

// Unusual bytes in the path stay part of the file name.
TEST(StoreOpenTest, ReadOnlyOpenTakesThePathLiterally) {
  TempDir dir;
  // In an SQLite URI the question mark starts the parameters, %41 decodes to the letter A and #
  // starts a fragment. Passed on unescaped, this name would select another file and could even ask
  // for a writable connection through mode=rwc.
  std::string path = dir.Join("q?mode=rwc&x=%41#.db");
  ASSERT_TRUE(mustOpen(path));
  auto ro = Store::OpenReadOnly(path);
  ASSERT_TRUE(ro.has_value()) << ro.error().message();
  // An empty mode without an error means that the state table was found, so this is the file
  // created above.
  EXPECT_EQ((*ro)->State().Mode().value(), "");
}

TEST(StoreOpenTest, PathWithNulByteIsRefused) {
  TempDir dir;
  // The NUL is appended as a one-character string because a plain literal would end at it. A C
  // interface would likewise see just the part up to "a", which is why the test checks that no
  // file of that name appears.
  auto s = Store::Open(dir.Join("a") + std::string(1, '\0') + "b");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open db: database path contains a NUL byte");
  EXPECT_FALSE(exists(dir.Join("a")));
}

// Pins the schema down to the order of creation, so a change to a table, a column or an index must
// be made here as well.
TEST(StoreOpenTest, SchemaAndSettingsExactly) {
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  sqlite3* db = StoreTestAccess::Handle(*store);
  // Ordering by rowid gives the order of creation. The name filter drops SQLite's own entries: the
  // sequence table that AUTOINCREMENT brings and the automatic indexes behind the TEXT primary
  // keys.
  EXPECT_EQ(RawDb::Rows(db,
                        "SELECT type, name, tbl_name FROM sqlite_master "
                        "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            "table|snapshots|snapshots\n"
            "index|idx_snapshots_collector|snapshots\n"
            "index|idx_snapshots_time|snapshots\n"
            "table|baseline|baseline\n"
            "table|anomalies|anomalies\n"
            "index|idx_anomalies_synced|anomalies\n"
            "index|idx_anomalies_time|anomalies\n"
            "index|idx_anomalies_repeat|anomalies\n"
            "table|state|state\n"
            "table|acceptances|acceptances\n"
            "index|idx_acceptances_anomaly|acceptances\n"
            "table|running_folds|running_folds\n");
  // name|type|notnull|default|pk for every column.
  struct {
    const char* table;
    const char* columns;
  } tables[] = {
      {"snapshots",
       "id|INTEGER|0|NULL|1\ncollector|TEXT|1|NULL|0\ndata_json|TEXT|1|NULL|0\n"
       "collected_at|DATETIME|0|CURRENT_TIMESTAMP|0\n"},
      {"baseline",
       "collector|TEXT|0|NULL|1\ndata_json|TEXT|1|NULL|0\nsnapshot_count|INTEGER|0|0|0\n"
       "first_seen|DATETIME|0|NULL|0\nlast_updated|DATETIME|0|CURRENT_TIMESTAMP|0\n"},
      {"anomalies",
       "id|TEXT|0|NULL|1\ncollector|TEXT|1|NULL|0\nanomaly_type|TEXT|1|NULL|0\n"
       "severity|TEXT|1|NULL|0\nsummary|TEXT|1|NULL|0\ndetails_json|TEXT|1|NULL|0\n"
       "detected_at|DATETIME|0|CURRENT_TIMESTAMP|0\nsynced|INTEGER|0|0|0\n"},
      {"state", "key|TEXT|0|NULL|1\nvalue|TEXT|0|NULL|0\n"},
      {"acceptances",
       "id|INTEGER|0|NULL|1\nanomaly_id|TEXT|1|NULL|0\ncollector|TEXT|1|NULL|0\n"
       "anomaly_type|TEXT|1|NULL|0\nsummary|TEXT|1|NULL|0\naccepted_at|DATETIME|1|NULL|0\n"},
      {"running_folds",
       "collector|TEXT|0|NULL|1\nsnapshot_count|INTEGER|1|NULL|0\n"
       "first_snapshot_id|INTEGER|1|NULL|0\nlast_snapshot_id|INTEGER|1|NULL|0\n"
       "first_seen|DATETIME|0|NULL|0\ndata_json|TEXT|1|NULL|0\n"},
  };
  // The column notnull is quoted in the query because NOTNULL is also an SQL keyword. The table
  // name follows as failure text, since the loop reuses one check for all tables.
  for (const auto& t : tables) {
    EXPECT_EQ(RawDb::Rows(db, std::string("SELECT name, type, \"notnull\", dflt_value, pk "
                                          "FROM pragma_table_info('") +
                                  t.table + "')"),
              t.columns)
        << t.table;
  }
  // Lists the columns of each named index. The condition on ii.key leaves out the rowid that
  // SQLite appends to an index, and a last field of 1 marks a descending column, as in the two
  // time indexes.
  EXPECT_EQ(RawDb::Rows(db,
                        "SELECT il.name, ii.name, ii.desc FROM sqlite_master m, "
                        "pragma_index_list(m.name) il, pragma_index_xinfo(il.name) ii "
                        "WHERE m.type = 'table' AND il.name LIKE 'idx_%' AND ii.key = 1 "
                        "ORDER BY il.name"),
            "idx_acceptances_anomaly|anomaly_id|0\n"
            "idx_anomalies_repeat|collector|0\nidx_anomalies_repeat|anomaly_type|0\n"
            "idx_anomalies_repeat|summary|0\nidx_anomalies_repeat|detected_at|0\n"
            "idx_anomalies_synced|synced|0\nidx_anomalies_time|detected_at|1\n"
            "idx_snapshots_collector|collector|0\nidx_snapshots_time|collected_at|1\n");
  // AUTOINCREMENT keeps the ids of deleted snapshots from being given out again. The column
  // listing does not show it, so the test looks in the stored CREATE statement.
  EXPECT_EQ(RawDb::Query(db,
                         "SELECT sql LIKE '%AUTOINCREMENT%' FROM sqlite_master "
                         "WHERE name = 'snapshots'"),
            "1");
  // The WAL mode is kept in the database file, but the busy timeout and the synchronous level
  // belong to one connection. They have to be read through the store's own handle, as another
  // connection would show its own values.
  EXPECT_EQ(RawDb::Query(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(RawDb::Query(db, "PRAGMA busy_timeout"), "5000");
  // NORMAL (1): in WAL mode a commit survives a crash of the process.
  EXPECT_EQ(RawDb::Query(db, "PRAGMA synchronous"), "1");
}

TEST(StoreOpenTest, ReopenKeepsRowsAndSchema) {
  TempDir dir;
  std::string path = dir.Join("quorvik.db");
  {
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->State().SetMode("monitoring").ok());
    ASSERT_TRUE(store->Snapshots().Save("process", "{\"a\":1}").ok());
    ASSERT_TRUE(store->Close().ok());
    EXPECT_TRUE(store->Close().ok());  // twice is harmless
    // The State object can still be called after Close, and the call returns an error.
    auto after = store->State().Mode();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "database is closed");
  }
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->State().Mode(), "monitoring");
  EXPECT_EQ(*store->Snapshots().Count("process"), 1);
  // These are the six tables and six indexes that SchemaAndSettingsExactly lists. A second open
  // therefore adds nothing and loses nothing.
  EXPECT_EQ(RawDb::Query(StoreTestAccess::Handle(*store),
                         "SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"),
            "12");
}

TEST(StoreStateTest, SetAndGet) {
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  // An absent key is a success with the empty text, not an error.
  auto missing = store->State().Mode();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");
  ASSERT_TRUE(store->State().SetMode("learning").ok());
  // The second write meets an existing key and so takes the update branch of the upsert, leaving
  // one row for the mode.
  ASSERT_TRUE(store->State().SetMode("monitoring").ok());
  EXPECT_EQ(*store->State().Mode(), "monitoring");
  // The key was never written, yet clearing it inserts a row with an empty value. That is why the
  // listing below shows two rows.
  ASSERT_TRUE(store->State().ClearLearningCompletedAt().ok());
  EXPECT_EQ(*store->State().LearningCompletedAtText(), "");
  EXPECT_EQ(
      RawDb::Rows(StoreTestAccess::Handle(*store), "SELECT key, value FROM state ORDER BY key"),
      "learning_completed_at|\nmode|monitoring\n");
}

TEST(StoreErrorTest, StatementErrorText) {
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  // The table is dropped through the store's own connection, so the next statement that names it
  // fails with code 1, SQLITE_ERROR.
  ASSERT_EQ(
      sqlite3_exec(StoreTestAccess::Handle(*store), "DROP TABLE state", nullptr, nullptr, nullptr),
      SQLITE_OK);
  Status s = store->State().SetMode("v");
  // The error names the database it came from.
  EXPECT_EQ(s.message(), dir.Join("quorvik.db") + ": SQL logic error: no such table: state (1)");
  EXPECT_EQ(s.code(), ErrorCode::kDatabase);
  EXPECT_EQ(s.sys_errno(), 1);
}

// collected_at values as CURRENT_TIMESTAMP writes them, `ago` seconds back.
std::string utcText(int64_t ago) {
  util::Time t = util::InUTC(util::Now().unix_sec - ago, 0);
  // Nineteen characters cover a date and time such as "2026-03-01 14:05:09". Whatever follows is
  // cut, because CURRENT_TIMESTAMP writes neither fractions nor a zone.
  return FormatStoredTime(t).substr(0, 19);
}

TEST(StoreCleanupTest, RetentionCutsExactlyInUTCUnderALocalZone) {
  // Berlin is one or two hours ahead of UTC. A cutoff written in local time would come out that
  // much later than the UTC texts it is compared with, and would delete rows still inside the
  // retention.
  ScopedTZ tz("Europe/Berlin");
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  // Snapshots().Save takes no time, so rows of a chosen age have to be inserted through a second
  // connection.
  RawDb raw(dir.Join("quorvik.db"));
  // The limit is 345600 seconds, and the rows next to it are 345602 and 345598 seconds old. The
  // younger one survives as long as fewer than two seconds pass between its insertion and the
  // cleanup.
  const int64_t retention = 96 * 3600;
  struct {
    const char* collector;
    int64_t ago;
    bool kept;
  } snaps[] = {
      {"old", retention + 3600, false},
      {"just-over", retention + 2, false},
      {"just-under", retention - 2, true},  // a local-zone cutoff would take this one
      {"new", 0, true},
  };
  for (const auto& s : snaps) {
    ASSERT_EQ(raw.Exec(std::string("INSERT INTO snapshots (collector, data_json, collected_at) "
                                   "VALUES ('") +
                       s.collector + "', '{}', '" + utcText(s.ago) + "')"),
              SQLITE_OK);
  }
  ASSERT_TRUE(store->Snapshots().Save("saved-now", "{}").ok());

  // Age alone does not remove an anomaly: the unsynced row stays after 400 days, while of the
  // synced ones the 8-day row goes and the 6-day row stays under the 7-day limit.
  const int64_t day = 24 * 3600;
  struct {
    const char* id;
    int synced;
    int64_t ago;
    bool kept;
  } anomalies[] = {
      {"unsynced-ancient", 0, 400 * day, true},
      {"synced-old", 1, 8 * day, false},
      {"synced-recent", 1, 6 * day, true},
  };
  for (const auto& a : anomalies) {
    // Unlike the snapshot rows, these times are written in the local zone, so the cutoff has to
    // work for this form too.
    std::string at = FormatStoredTime(util::InLocal(util::Now().unix_sec - a.ago, 0));
    ASSERT_EQ(raw.Exec(std::string("INSERT INTO anomalies (id, collector, anomaly_type, severity, "
                                   "summary, details_json, detected_at, synced) VALUES ('") +
                       a.id + "', 'process', 't', 'low', 's', '{}', '" + at + "', " +
                       std::to_string(a.synced) + ")"),
              SQLITE_OK);
  }

  // The first limit applies to snapshots, the second to synced anomalies.
  ASSERT_TRUE(store->Maintenance().Cleanup(96 * util::kHour, 7 * 24 * util::kHour).ok());
  EXPECT_EQ(raw.Rows(raw.get(), "SELECT collector FROM snapshots ORDER BY id"),
            "just-under\nnew\nsaved-now\n");
  EXPECT_EQ(raw.Rows(raw.get(), "SELECT id FROM anomalies ORDER BY id"),
            "synced-recent\nunsynced-ancient\n");
}

TEST(StoreResetTest, EmptiesBaselinesAndSnapshotsOnly) {
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Snapshots().Save("process", "{}").ok());
  ASSERT_TRUE(store->Baselines().Save({"process", "{}", 1, util::Now(), util::Now()}).ok());
  Anomaly a;
  a.id = "a1";
  a.collector = "process";
  a.detected_at = util::Now();
  ASSERT_TRUE(store->Anomalies().Save(a).ok());
  ASSERT_TRUE(store->State().SetMode("monitoring").ok());

  // Although called on Baselines, Reset empties the snapshots too. Anomalies and the mode must
  // survive it.
  ASSERT_TRUE(store->Baselines().Reset().ok());
  EXPECT_EQ(*store->Snapshots().Count("process"), 0);
  EXPECT_TRUE(store->Baselines().GetAll()->empty());
  EXPECT_EQ(*store->Anomalies().Count(), 1);
  EXPECT_EQ(*store->State().Mode(), "monitoring");
}

TEST(StoreConcurrencyTest, ReaderIsNotBlockedByAnOpenWriteTransaction) {
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Snapshots().Save("process", "{}").ok());
  RawDb other(dir.Join("quorvik.db"));
  // BEGIN IMMEDIATE takes the write lock at once, and the inserted row stays uncommitted while the
  // store reads. In WAL mode a reader sees the last committed state and does not wait for the
  // writer.
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE; INSERT INTO snapshots (collector, data_json) "
                       "VALUES ('process', '{}')"),
            SQLITE_OK);
  // Shorten the wait so that a reader which did block fails fast.
  sqlite3_busy_timeout(StoreTestAccess::Handle(*store), 50);
  auto count = store->Snapshots().Count("process");
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 1);  // the other side has not committed
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(*store->Snapshots().Count("process"), 2);
}

TEST(StoreConcurrencyTest, WriterLockPastTheBusyTimeout) {
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  RawDb other(dir.Join("quorvik.db"));
  // The lock is held from here without any row being written, which is enough to block other
  // writers.
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  // The real 5000 ms is checked in SchemaAndSettingsExactly; keep this short.
  sqlite3_busy_timeout(StoreTestAccess::Handle(*store), 100);
  Status s = store->Snapshots().Save("process", "{}");
  EXPECT_EQ(s.Root().message(), "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(s.code(), ErrorCode::kDatabase);
  EXPECT_EQ(s.sys_errno(), 5);
  ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
  // The failed Save leaves the connection usable, and the same write succeeds once the lock is
  // gone.
  EXPECT_TRUE(store->Snapshots().Save("process", "{}").ok());
}

// A child process writes through its own store while this one reads.
TEST(StoreConcurrencyTest, ChildProcessWritesWhileParentReads) {
  TempDir dir;
  std::string path = dir.Join("quorvik.db");
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  constexpr int kRows = 50;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An SQLite connection must not be used across fork, so the child opens its own and leaves the
    // inherited store alone.
    auto child = Store::Open(path);
    if (!child.has_value()) _exit(2);
    for (int i = 0; i < kRows; ++i) {
      if (!(*child)->Snapshots().Save("process", "{\"i\":" + std::to_string(i) + "}").ok())
        _exit(3);
    }
    // _exit ends the child without running destructors or the rest of the test program, which
    // would otherwise touch the parent's directory and connection. The codes tell the failures
    // apart: 2 for the open, 3 for a save, 4 for the close.
    _exit((*child)->Close().ok() ? 0 : 4);
  }
  int reads = 0;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running, so the parent goes on
  // reading until the child has ended.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    auto latest = store->Snapshots().GetLatest("process");
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    ASSERT_TRUE(store->Snapshots().Count("process").has_value());
    ++reads;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*store->Snapshots().Count("process"), kRows);
  // The child's loop counts from 0 to 49, so the latest of its 50 rows carries 49.
  EXPECT_EQ((*store->Snapshots().GetLatest("process"))->data, "{\"i\":49}");
  // Without at least one pass of the loop the test would have shown nothing about reading beside a
  // writer.
  EXPECT_GT(reads, 0);
}

// Two threads of one process share the one connection.
TEST(StoreConcurrencyTest, TwoThreadsShareTheConnection) {
  TempDir dir;
  auto store = mustOpen(dir.Join("quorvik.db"));
  ASSERT_TRUE(store);
  constexpr int kRows = 30;
  // Each thread gets its own flag, so the two never write to the same bool. After a first failure
  // the flag stays false and the remaining calls are skipped.
  auto work = [&](const std::string& collector, bool* ok) {
    *ok = true;
    for (int i = 0; i < kRows; ++i) {
      *ok = *ok && store->Snapshots().Save(collector, "{}").ok();
      *ok = *ok && store->Snapshots().GetAll(collector).has_value();
    }
  };
  bool ok_a = false, ok_b = false;
  std::thread a(work, "process", &ok_a);
  std::thread b(work, "network", &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  // Both counts must be complete, which shows that no write was lost between the threads.
  EXPECT_EQ(*store->Snapshots().Count("process"), kRows);
  EXPECT_EQ(*store->Snapshots().Count("network"), kRows);
}

}  // namespace
}  // namespace quorvik::storage

namespace quorvik::storage {
namespace {

// A lock held elsewhere costs the statements under one budget at most the
// budget in all, not one busy timeout each; without a budget each statement
// waits its own timeout again.
TEST(StoreLockWaitTest, BudgetBoundsTheWaitsOfAllStatements) {
  TempDir dir;
  std::string path = dir.Join("quorvik.db");
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  RawDb other(path);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);

  // The six saves share these 300 ms. Once they are used up, the later saves must still fail with
  // the same busy error.
  store->SetLockWaitBudget(300 * util::kMillisecond);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    Status s = store->Snapshots().Save("process", "{}");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Root().message(), "database is locked (5) (SQLITE_BUSY)");
  }
  auto waited = std::chrono::steady_clock::now() - start;
  // Six statements with a 5 s timeout each would wait 30 s.
  EXPECT_LT(waited, std::chrono::seconds(3));
  // Reads are not held up by the writer's lock.
  EXPECT_TRUE(store->State().Mode().has_value());

  // Back to the plain timeout, which the pragma shows; a lock released in
  // time lets the write through.
  store->ClearLockWaitBudget();
  EXPECT_EQ(RawDb::Query(StoreTestAccess::Handle(*store), "PRAGMA busy_timeout"), "5000");
  // The lock goes away after about 200 ms, while the Save below may wait up to 5000 ms. The thread
  // uses the other connection by reference and has to be joined before that goes out of scope.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.Exec("COMMIT");
  });
  EXPECT_TRUE(store->Snapshots().Save("process", "{}").ok());
  release.join();
}

}  // namespace
}  // namespace quorvik::storage

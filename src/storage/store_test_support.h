// Helpers for the tests of the store and of every module over it: a fixture
// with a store on a fresh file, a scoped local time zone, a raw handle on
// the store's connection, and a second raw connection to the same file.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "storage/sqlite.h"
#include "testutil/testutil.h"

namespace quorvik::storage {

// Reaches into a Store from tests only.
struct StoreTestAccess {
  static sqlite3* Handle(Store& s) { return s.conn_->db_; }
};

namespace testing {

// Sets TZ for the test process and restores the previous value afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// A connection of its own to a database file, as another process would have.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  sqlite3* get() const { return db_; }

  // Runs `sql`; returns the SQLite result code.
  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

  // The first column of the first row as text ("" for none).
  std::string Text(const std::string& sql) { return Query(db_, sql); }

  static std::string Query(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

  // Every row, columns joined by "|", rows by "\n".
  static std::string Rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error>";
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) out += '|';
        const unsigned char* t = sqlite3_column_text(st, i);
        out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += '\n';
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A store on a database file of its own ("quorvik.db" in a fresh
// directory), opened before each test and closed after it.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_(dir_.Join("quorvik.db")), store_(open()) {}

  // Another store on the same file; null (and a failed test) when it
  // cannot be opened.
  std::unique_ptr<Store> open() {
    auto st = Store::Open(path_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st.has_value() ? std::move(st).value() : nullptr;
  }
  // The store's own connection.
  sqlite3* raw() { return StoreTestAccess::Handle(*store_); }
  // Runs `sql` on a connection of its own, as another program would.
  void rawExec(const std::string& sql) {
    RawDb db(path_);
    ASSERT_EQ(db.Exec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db.get());
  }

  testutil::TempDir dir_;
  const std::string path_;
  std::unique_ptr<Store> store_;
};

}  // namespace testing
}  // namespace quorvik::storage

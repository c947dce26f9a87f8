/*
 * Checks which snapshot rows thinning removes and how the file's free pages are given back, using
 * real SQLite database files. The thinning tests share one fixture that plants rows with chosen
 * times through a second, raw connection, then thin through the store and compare the surviving
 * ids. The vacuum tests build their own file in a temporary directory and read the page accounting
 * before and after each operation, so the order of their calls matters.
 */
#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "storage/store_test_support.h"
#include "testutil/testutil.h"

namespace quorvik::storage {
namespace {

using testing::RawDb;

class ThinTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    raw_ = std::make_unique<RawDb>(path_);
    // Two old hours of process rows, one network hour, and two fresh rows.
    const char* rows[][2] = {
        {"process", "2026-01-01 10:05:00"}, {"process", "2026-01-01 10:35:00"},
        {"process", "2026-01-01 10:59:59"}, {"process", "2026-01-01 11:00:00"},
        {"process", "2026-01-01 11:01:00"}, {"network", "2026-01-01 10:10:00"},
        {"network", "2026-01-01 10:20:00"},
    };
    // AUTOINCREMENT numbers these rows 1 to 7 in array order, and the tests expect those ids:
    // adding or moving a row shifts every expectation.
    for (const auto& r : rows) {
      ASSERT_EQ(raw_->Exec(std::string("INSERT INTO snapshots (collector, data_json, "
                                       "collected_at) VALUES ('") +
                           r[0] + "', '{}', '" + r[1] + "')"),
                SQLITE_OK);
    }
    // Rows 8 and 9 make 9 the newest process row, so no old process row is spared for being the
    // newest.
    ASSERT_TRUE(store_->Snapshots().Save("process", "{}").ok());
    ASSERT_TRUE(store_->Snapshots().Save("process", "{}").ok());
  }

  std::string ids() {
    return RawDb::Rows(raw_->get(),
                       "SELECT group_concat(id, ' ') FROM (SELECT id FROM snapshots ORDER BY id)");
  }

  std::unique_ptr<RawDb> raw_;
};

TEST_F(ThinTest, KeepsTheFirstOfEachHourAndTheNewest) {
  // The candidates are rows 1 to 7. Rows 2, 3 and 5 go, as each follows an earlier row of its
  // collector's hour and is below that collector's newest id.
  auto removed = store_->Maintenance().ThinSnapshots(util::kHour, /*folded_only=*/false, nullptr);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, 3);
  // 1 and 4 open their hours; 6 opens the network's hour and 7 is its
  // newest row; 8 and 9 are recent.
  EXPECT_EQ(ids(), "1 4 6 7 8 9\n");
  // Running it again changes nothing.
  removed = store_->Maintenance().ThinSnapshots(util::kHour, false, nullptr);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0);
}

TEST_F(ThinTest, WhileLearningOnlyFoldedRowsGo) {
  RunningFold f;
  f.collector = "process";
  f.snapshot_count = 4;
  // Without this, row 2 would go: it is not the first of its hour and lies within the fold's
  // range.
  f.first_snapshot_id = 2;  // a fold that started at row 2 keeps it
  f.last_snapshot_id = 4;
  f.data = "{}";
  ASSERT_TRUE(store_->Baselines().SaveRunningFold(f).ok());
  auto removed = store_->Maintenance().ThinSnapshots(util::kHour, /*folded_only=*/true, nullptr);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Row 3 is folded; 5 is not yet; the network has no running fold.
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(ids(), "1 2 4 5 6 7 8 9\n");
}

TEST_F(ThinTest, LongerKeepAllAndAStopKeepEverything) {
  // A million hours is about 114 years, so the cutoff falls before every row and there are no
  // candidates.
  auto removed = store_->Maintenance().ThinSnapshots(1000000 * util::kHour, false, nullptr);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0);
  auto ctx = util::Context::Background();
  auto stopped = util::Context::WithCancel(ctx);
  stopped->Cancel();
  // Rows 2, 3 and 5 are still selected, but the context is checked before the first batch, so the
  // call succeeds with 0 removed.
  removed = store_->Maintenance().ThinSnapshots(util::kHour, false, stopped.get());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(ids(), "1 2 3 4 5 6 7 8 9\n");
}

TEST(VacuumTest, NewFilesGiveFreedPagesBack) {
  testutil::TempDir dir;
  auto store = Store::Open(dir.Join("quorvik.db"));
  ASSERT_TRUE(store.has_value());
  std::string big(200000, 'x');
  // With 4096-byte pages each row fills about 49 pages, so ten leave over 400 free once deleted:
  // more than the 1 MB below which ReleaseFreePages does nothing.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*store)->Snapshots().Save("process", big).ok());
  RawDb raw(dir.Join("quorvik.db"));
  ASSERT_EQ(raw.Exec("DELETE FROM snapshots"), SQLITE_OK);
  auto use = (*store)->Maintenance().Space();
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->auto_vacuum, 2);
  EXPECT_GT(use->free_pages, 400);
  ASSERT_TRUE((*store)->Maintenance().ReleaseFreePages().ok());
  use = (*store)->Maintenance().Space();
  EXPECT_EQ(use->free_pages, 0);
  EXPECT_LT(use->pages, 30);
}

TEST(VacuumTest, EarlierFilesAreConvertedUnlessStopped) {
  testutil::TempDir dir;
  const std::string path = dir.Join("quorvik.db");
  // An earlier version's file: its tables were made without auto-vacuum.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "collector TEXT NOT NULL, data_json TEXT NOT NULL, collected_at DATETIME "
                         "DEFAULT CURRENT_TIMESTAMP)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->Snapshots().Save("cron", "{\"entries\":null}").ok());
  EXPECT_EQ((*store)->Maintenance().Space()->auto_vacuum, 0);

  auto ctx = util::Context::Background();
  auto stopped = util::Context::WithCancel(ctx);
  stopped->Cancel();
  // The progress handler sees the cancelled context and aborts VACUUM before it commits, so the
  // mode stays 0.
  Status s = (*store)->Maintenance().ConvertToIncrementalVacuum(stopped.get());
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.sys_errno(), SQLITE_INTERRUPT) << s.message();
  EXPECT_EQ((*store)->Maintenance().Space()->auto_vacuum, 0);

  // Succeeding on the same connection also shows that the stopped attempt left no progress handler
  // behind.
  ASSERT_TRUE((*store)->Maintenance().ConvertToIncrementalVacuum(ctx.get()).ok());
  EXPECT_EQ((*store)->Maintenance().Space()->auto_vacuum, 2);
  EXPECT_EQ(*(*store)->Snapshots().Count("cron"), 1);
}

}  // namespace
}  // namespace quorvik::storage

#include "collector/snapshot_record.h"

#include <gtest/gtest.h>

#include "collector/records.h"

namespace quorvik::collector {
namespace {

TEST(SnapshotRecordTest, HoldsAnyRecordAndWritesItWithItsOwnWriter) {
  ProcessSnapshot p;
  p.processes.push_back({7, "/usr/bin/x", "x", "x -v", 1, "", 4096});
  SnapshotRecord rec = p;
  EXPECT_EQ(rec.Json(), ToJson(p));
  EXPECT_EQ(ToJson(rec), ToJson(p));
  ASSERT_NE(rec.GetIf<ProcessSnapshot>(), nullptr);
  EXPECT_EQ(rec.GetIf<ProcessSnapshot>()->processes.size(), 1u);
  EXPECT_EQ(rec.GetIf<NetworkSnapshot>(), nullptr);
  EXPECT_EQ(SnapshotRecord().Json(), "null");
}

// A copy is a record of its own: the exec watch changes the copy it was
// handed, and a scripted test collector hands out copies of one record.
TEST(SnapshotRecordTest, CopiesAreIndependent) {
  CronSnapshot c;
  c.entries.push_back({"cron", "* * * * *", "/bin/true", "root", "/etc/crontab"});
  SnapshotRecord a = c;
  SnapshotRecord b = a;
  b.GetIf<CronSnapshot>()->entries.clear();
  EXPECT_EQ(a.Get<CronSnapshot>().entries.size(), 1u);
  EXPECT_EQ(b.Json(), R"({"entries":null})");
  a = b;
  EXPECT_EQ(a.Json(), R"({"entries":null})");
  SnapshotRecord moved = std::move(a);
  EXPECT_EQ(moved.Json(), R"({"entries":null})");
}

}  // namespace
}  // namespace quorvik::collector

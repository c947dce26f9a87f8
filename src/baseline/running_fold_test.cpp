// The running fold against the fold of every stored row: the same texts,
// counts and first times, across restarts, resets and stops.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "baseline/engine.h"
#include "registry/registry.h"
#include "storage/store_test_support.h"
#include "testutil/testutil.h"

namespace quorvik::baseline {
namespace {

struct Row {
  const char* collector;
  const char* json;
};

// Rows of every collector, with the cases the folds treat specially: a file
// whose hash goes A, B, A (volatile, latest A), a file only in some rows, a
// user listed without keys, parents, repeated values, and rows that do not
// decode (still counted).
const Row kRows[] = {
    {"process",
     R"({"processes":[{"pid":1,"binary_path":"/usr/sbin/sshd","name":"sshd","cmdline":"","ppid":0,"rss_bytes":1}]})"},
    {"network",
     R"({"listening":[{"port":8080,"address":"0.0.0.0","protocol":"tcp"}],"outbound":null})"},
    {"filesystem",
     R"({"files":[{"path":"/etc/a","sha256":"A","mod_time":"2026-03-01T00:00:00Z","size":1},)"
     R"({"path":"/etc/b","sha256":"X","mod_time":"2026-03-01T00:00:00Z","size":1}]})"},
    {"cron",
     R"({"entries":[{"type":"cron","schedule":"0 3 * * *","command":"/b.sh","user":"root","source":"/etc/crontab"}]})"},
    {"users",
     R"({"accounts":[{"username":"root","uid":0,"gid":0,"home":"/root","shell":"/bin/sh"}],)"
     R"("ssh_keys":{"bob":[]},"logins":null})"},
    {"process",
     R"({"processes":[{"pid":1,"binary_path":"/usr/sbin/sshd","name":"sshd","cmdline":"","ppid":0,"rss_bytes":1},)"
     R"({"pid":2,"binary_path":"/usr/bin/bash","name":"bash","cmdline":"","ppid":1,"parent_path":"/usr/sbin/sshd","rss_bytes":1}]})"},
    {"network", "{not json"},
    {"filesystem",
     R"({"files":[{"path":"/etc/a","sha256":"B","mod_time":"2026-03-01T00:00:00Z","size":1}]})"},
    {"users", R"({"accounts":null,"ssh_keys":{"bob":[{"fingerprint":"ff","type":"ssh-ed25519"}]},)"
              R"("logins":[{"username":"bob","source_ip":"192.0.2.7"}]})"},
    {"cron",
     R"({"entries":[{"type":"cron","schedule":"0 3 * * *","command":"/b.sh","source":"/x"}]})"},
    {"process", R"({"processes":[{"binary_path":7}]})"},
    {"network",
     R"({"listening":[{"port":22,"address":"::","protocol":"tcp6"}],)"
     R"("outbound":[{"local_port":5,"remote_ip":"198.51.100.1","remote_port":443},)"
     R"({"local_port":22,"remote_ip":"203.0.113.9","remote_port":50000,"inbound":true}]})"},
    {"filesystem",
     R"({"files":[{"path":"/etc/a","sha256":"A","mod_time":"2026-03-01T00:00:00Z","size":1},)"
     R"({"path":"/etc/b","sha256":"X","mod_time":"2026-03-01T00:00:00Z","size":1}]})"},
    {"users", "[]"},
    {"process",
     R"({"processes":[{"pid":3,"binary_path":"/usr/bin/bash","name":"bash","cmdline":"","ppid":9,"parent_path":"/usr/bin/tmux","rss_bytes":1}]})"},
};

const std::vector<std::string> kNames = {"process", "network", "filesystem", "cron", "users"};

class RunningFoldTest : public storage::testing::StoreTest {
 protected:
  // Every baseline as "collector count first_seen data" lines.
  std::string baselines() {
    std::string out;
    for (const auto& name : kNames) {
      auto b = store_->Baselines().Get(name);
      EXPECT_TRUE(b.has_value());
      if (!b.has_value() || !b->has_value()) continue;
      out += name + " " + std::to_string((*b)->snapshot_count) + " " +
             util::FormatRFC3339((*b)->first_seen) + " " + (*b)->data + "\n";
    }
    return out;
  }

  // The baselines folded from every stored row at once, as an earlier
  // version computed them.
  std::string batchBaselines() {
    EXPECT_TRUE(store_->Baselines().DropRunningFolds().ok());
    EXPECT_TRUE(NewEngine(*store_, &registry::NewFold).ComputeBaselines(kNames).ok());
    return baselines();
  }

  int64_t foldCount(const std::string& name) {
    auto f = store_->Baselines().GetRunningFold(name, false);
    EXPECT_TRUE(f.has_value());
    return f.has_value() && f->has_value() ? (*f)->snapshot_count : -1;
  }
};

TEST_F(RunningFoldTest, SameBaselinesAsFoldingEveryRow) {
  // Fed row by row, with a restart of the engine halfway and one row that
  // was stored without its fold (an older version, or a failed fold).
  auto engine = std::make_unique<Engine>(*store_, &registry::NewFold);
  size_t i = 0;
  for (const Row& row : kRows) {
    if (i == 6) engine = std::make_unique<Engine>(*store_, &registry::NewFold);
    if (i == 9) {
      ASSERT_TRUE(store_->Snapshots().Save(row.collector, row.json).ok());
    } else {
      ASSERT_TRUE(engine->SaveLearningSnapshot(nullptr, row.collector, row.json).ok()) << i;
    }
    ++i;
  }
  EXPECT_EQ(foldCount("process"), 4);
  EXPECT_EQ(foldCount("cron"), 1);  // its second row is not folded yet
  ASSERT_TRUE(engine->ComputeBaselines(kNames).ok());
  std::string running = baselines();

  EXPECT_EQ(running, batchBaselines());
  EXPECT_NE(running.find("filesystem 3 "), std::string::npos) << running;
  EXPECT_NE(
      running.find(R"({"files":{"/etc/a":"A","/etc/b":"X"},"volatile_files":{"/etc/a":true}})"),
      std::string::npos)
      << running;
  EXPECT_NE(running.find(R"("ssh_keys":{"bob":{"ff":true}})"), std::string::npos) << running;
  EXPECT_NE(running.find(R"("inbound_ips":{"203.0.113.9":true})"), std::string::npos) << running;
}

TEST_F(RunningFoldTest, FirstSeenIsTheFirstRowsTime) {
  rawExec(
      "INSERT INTO snapshots (collector, data_json, collected_at) VALUES ('cron', "
      "'{\"entries\":null}', '2026-03-01 14:05:09')");
  Engine engine(*store_, &registry::NewFold);
  ASSERT_TRUE(engine.SaveLearningSnapshot(nullptr, "cron", R"({"entries":null})").ok());
  EXPECT_EQ(foldCount("cron"), 2);  // the stored row was folded once, then the new one
  ASSERT_TRUE(engine.ComputeBaselines(std::vector<std::string>{"cron"}).ok());
  auto b = store_->Baselines().Get("cron");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(util::FormatRFC3339((*b)->first_seen), "2026-03-01T14:05:09Z");
  EXPECT_EQ((*b)->snapshot_count, 2);
}

TEST_F(RunningFoldTest, ResetFromAnotherProcessStartsAfresh) {
  Engine engine(*store_, &registry::NewFold);
  for (const Row& row : kRows) {
    ASSERT_TRUE(engine.SaveLearningSnapshot(nullptr, row.collector, row.json).ok());
  }
  // `baseline reset` runs in its own process while the agent learns.
  auto other = open();
  ASSERT_TRUE(other->Baselines().Reset().ok());
  auto left = other->Baselines().GetRunningFold("process", false);
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value());
  (void)other->Close();

  const char* after = R"({"processes":[{"binary_path":"/usr/bin/after"}]})";
  ASSERT_TRUE(engine.SaveLearningSnapshot(nullptr, "process", after).ok());
  ASSERT_TRUE(engine.SaveLearningSnapshot(nullptr, "process", after).ok());
  ASSERT_TRUE(engine.ComputeBaselines(std::vector<std::string>{"process"}).ok());
  auto b = store_->Baselines().Get("process");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->data, R"({"binary_paths":{"/usr/bin/after":true},"parent_relationships":{}})");
  EXPECT_EQ((*b)->snapshot_count, 2);
}

TEST_F(RunningFoldTest, FoldWhoseRowsAreGoneIsNotContinued) {
  // An earlier version's reset deletes the rows but knows nothing of the
  // running folds.
  {
    Engine engine(*store_, &registry::NewFold);
    ASSERT_TRUE(
        engine
            .SaveLearningSnapshot(nullptr, "cron",
                                  R"({"entries":[{"type":"cron","schedule":"a","command":"old"}]})")
            .ok());
  }
  rawExec("DELETE FROM snapshots");
  Engine engine(*store_, &registry::NewFold);
  ASSERT_TRUE(engine.SaveLearningSnapshot(nullptr, "cron", R"({"entries":null})").ok());
  ASSERT_TRUE(engine.ComputeBaselines(std::vector<std::string>{"cron"}).ok());
  auto b = store_->Baselines().Get("cron");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->data, R"({"entries":{}})");
  EXPECT_EQ((*b)->snapshot_count, 1);
}

TEST_F(RunningFoldTest, StopDuringTheFirstFoldKeepsWhatWasStored) {
  for (const Row& row : kRows) ASSERT_TRUE(store_->Snapshots().Save(row.collector, row.json).ok());
  auto ctx = util::Context::Background();
  auto cancelled = util::Context::WithCancel(ctx);
  cancelled->Cancel();
  Engine engine(*store_, &registry::NewFold);
  // The new snapshot is stored even though its fold has to wait.
  ASSERT_TRUE(engine.SaveLearningSnapshot(cancelled.get(), "process", "{}").ok());
  Status s = engine.ComputeBaselines(kNames, cancelled.get());
  EXPECT_EQ(s.message(), "compute baseline for process: context canceled");
  EXPECT_EQ(s.code(), ErrorCode::kCancelled);
  auto none = store_->Baselines().Get("process");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(engine.ComputeBaselines(kNames, ctx.get()).ok());
  std::string running = baselines();
  EXPECT_NE(running.find("process 5 "), std::string::npos) << running;
  EXPECT_EQ(running, batchBaselines());
}

TEST_F(RunningFoldTest, DroppedAfterTheSwitchAndByReset) {
  Engine engine(*store_, &registry::NewFold);
  ASSERT_TRUE(engine.SaveLearningSnapshot(nullptr, "cron", R"({"entries":null})").ok());
  EXPECT_EQ(foldCount("cron"), 1);
  ASSERT_TRUE(store_->Baselines().Reset().ok());
  EXPECT_EQ(foldCount("cron"), -1);
  ASSERT_TRUE(engine.SaveLearningSnapshot(nullptr, "cron", R"({"entries":null})").ok());
  ASSERT_TRUE(engine.DropRunningFolds().ok());
  EXPECT_EQ(foldCount("cron"), -1);
}

}  // namespace
}  // namespace quorvik::baseline

// The process snapshot with the executables the exec watch saw, driven by a
// scripted source in place of the kernel.
#include "agent/exec_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "util/context.h"

namespace quorvik::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a listed process with a nonzero rss_bytes, which sets it apart from added entries, where
// the field stays 0.
collector::ProcessInfo running(int64_t pid, std::string path) {
  collector::ProcessInfo p;
  p.pid = pid;
  p.name = path.substr(path.rfind('/') + 1);
  p.binary_path = std::move(path);
  p.ppid = 1;
  p.rss_bytes = 4096;
  return p;
}

ExecSeen seen(std::string path, int64_t pid, std::string cmdline = "",
              std::string parent_path = "") {
  ExecSeen e;
  e.path = std::move(path);
  e.pid = pid;
  e.cmdline = std::move(cmdline);
  // A parent pid is set only along with a parent path. Pid 7 is the bash process in the test
  // below.
  e.ppid = parent_path.empty() ? 0 : 7;
  e.parent_path = std::move(parent_path);
  return e;
}

// Five entries go in and two come out. Bash is running, the empty path is skipped, and pid 33
// repeats the path already added for pid 31. The exact JSON also pins that added entries follow
// the running ones, and that "exited" and "parent_path" are written only where they are set.
TEST(ExecSnapshotTest, AddsOnlyExecutablesNotRunningNow) {
  collector::ProcessSnapshot snap;
  snap.processes = {running(7, "/usr/bin/bash"), running(8, "/usr/sbin/cron")};
  AddExitedExecutables(
      &snap, {seen("/usr/bin/bash", 30), seen("/tmp/.x/dropper", 31, "dropper -q", "/usr/bin/bash"),
              seen("", 32), seen("/tmp/.x/dropper", 33), seen("/usr/bin/id", 34)});
  EXPECT_EQ(
      collector::ToJson(snap),
      R"({"processes":[)"
      R"({"pid":7,"binary_path":"/usr/bin/bash","name":"bash","cmdline":"","ppid":1,"rss_bytes":4096},)"
      R"({"pid":8,"binary_path":"/usr/sbin/cron","name":"cron","cmdline":"","ppid":1,"rss_bytes":4096},)"
      R"({"pid":31,"binary_path":"/tmp/.x/dropper","name":"dropper","cmdline":"dropper -q",)"
      R"("ppid":7,"parent_path":"/usr/bin/bash","rss_bytes":0,"exited":true},)"
      R"({"pid":34,"binary_path":"/usr/bin/id","name":"id","cmdline":"","ppid":0,)"
      R"("rss_bytes":0,"exited":true}]})");
}

// The first call returns early on an empty batch; the second goes through the whole filter and
// finds its only path already running. Both must leave the JSON identical.
TEST(ExecSnapshotTest, NothingSeenLeavesTheSnapshotAsItWas) {
  collector::ProcessSnapshot snap;
  snap.processes = {running(7, "/usr/bin/bash")};
  const std::string before = collector::ToJson(snap);
  AddExitedExecutables(&snap, {});
  AddExitedExecutables(&snap, {seen("/usr/bin/bash", 9)});
  EXPECT_EQ(collector::ToJson(snap), before);
  EXPECT_THAT(before, Not(HasSubstr("exited")));
}

// Reports a single running process, or an error while fail is set, so a test can break one scan
// and repair the next.
class ScriptedProcess : public collector::Collector {
 public:
  std::string_view Name() const override { return "process"; }
  Result<collector::SnapshotRecord> Collect(util::Context&) override {
    if (fail) return Status::Error("open /proc: No such file or directory");
    collector::ProcessSnapshot s;
    s.processes = {running(1, "/sbin/init")};
    return collector::SnapshotRecord(s);
  }
  bool fail = false;
};

class ScriptedSource : public ExecSource {
 public:
  ExecBatch TakeSeen() override {
    // Once the script is used up, further calls yield an empty batch, like a quiet interval
    // between scans.
    if (batches.empty()) return {};
    ExecBatch b = std::move(batches.front());
    batches.pop_front();
    return b;
  }
  std::deque<ExecBatch> batches;
};

// Reduces success and failure to one string, so a test can check either with a plain comparison.
std::string collectJson(collector::Collector& c) {
  auto ctx = util::Context::Background();
  auto rec = c.Collect(*ctx);
  return rec ? collector::ToJson(rec.value()) : "error: " + rec.error().message();
}

// Runs three scans on two scripted batches, with the middle scan failing. The third gets nothing
// new from the source, so /tmp/b can reach it only through what the wrapper carried over.
TEST(ExecSnapshotTest, CollectorMergesEachBatchAndLogsLossesOncePerScan) {
  auto source = std::make_shared<ScriptedSource>();
  ExecBatch first;
  first.seen = {seen("/tmp/a", 5)};
  first.overflows = 2;
  first.over_limit = 1;
  ExecBatch second;
  second.seen = {seen("/tmp/b", 6)};
  source->batches = {first, second};
  auto inner = std::make_unique<ScriptedProcess>();
  // The wrapper takes ownership of the collector. This pointer stays usable for switching fail as
  // long as c is alive.
  ScriptedProcess* process = inner.get();
  auto c = WithExecutablesSeen(std::move(inner), source);
  EXPECT_EQ(c->Name(), "process");

  ::testing::internal::CaptureStderr();
  std::string one = collectJson(*c);
  process->fail = true;
  std::string failed = collectJson(*c);
  process->fail = false;
  std::string three = collectJson(*c);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(one, HasSubstr(R"("binary_path":"/tmp/a")"));
  EXPECT_EQ(failed, "error: open /proc: No such file or directory");
  // What the failed scan took is not dropped: the next snapshot has it.
  EXPECT_THAT(three, HasSubstr(R"("binary_path":"/tmp/b")"));
  // The first batch was stored by a successful scan, so it must not be carried on into later
  // snapshots.
  EXPECT_THAT(three, Not(HasSubstr("/tmp/a")));
  EXPECT_THAT(log, HasSubstr("Exec watch: 3 events lost (2 kernel queue overflows, 1 past the "
                             "limit of 10000 executables)\n"));
  // First and last match coincide only if the phrase occurs once. The three losses of the first
  // batch (2 + 1) are logged in its own scan, and neither the failed scan nor the one after it may
  // repeat them.
  EXPECT_EQ(log.find("events lost"), log.rfind("events lost")) << log;
}

}  // namespace
}  // namespace quorvik::agent

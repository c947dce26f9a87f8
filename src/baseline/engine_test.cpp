/*
 * Runs the engine against the fixture's store and, further down, drives the folds and an
 * accumulator directly. The engine tests put rows in the snapshots table, call ComputeBaselines or
 * computeBaseline, and then read back the saved baseline row, whose JSON is compared as exact
 * text, so key order counts as well as content. The remaining tests check that rows read straight
 * into the process and network folds have the same effect as rows decoded by the collectors'
 * snapshot readers. A row that does not decode must add nothing to a record, yet still count as a
 * row of the engine's baseline.
 */
#include "baseline/engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "baseline/fold.h"
#include "baseline/fold_agreement_test.h"
#include "registry/registry.h"
#include "storage/store_test_support.h"
#include "testutil/testutil.h"

namespace quorvik::baseline {
namespace {

class EngineTest : public storage::testing::StoreTest {
 protected:
  // Stores the row alone, without the fold step that SaveLearningSnapshot adds, so the engine
  // later meets it as a row after its mark and catchUp has to fold it. A failed ASSERT leaves only
  // this helper; the calling test carries on.
  void save(const std::string& collector, const std::string& data) {
    ASSERT_TRUE(store_->Snapshots().Save(collector, data).ok());
  }

  // For what Snapshots().Save takes no argument for: a chosen collected_at, or a trigger that
  // makes a write fail.
  void exec(const std::string& sql) { rawExec(sql); }

  // The outer result tells whether the query worked, the inner optional whether the collector has
  // a row. A store error fails the test through EXPECT, since ASSERT cannot be used in a function
  // that returns a value, and then reads as no row.
  std::optional<storage::Baseline> baseline(const std::string& collector) {
    auto b = store_->Baselines().Get(collector);
    EXPECT_TRUE(b.has_value());
    return b.has_value() ? *b : std::nullopt;
  }
};

TEST_F(EngineTest, FoldsEveryRowAndCountsUndecodableOnes) {
  // The first row carries an old collection time so FirstSeen is checkable.
  exec(
      "INSERT INTO snapshots (collector, data_json, collected_at) VALUES ('network', "
      "'{\"listening\":[{\"port\":8080,\"address\":\"0.0.0.0\",\"protocol\":\"tcp\"}],"
      "\"outbound\":null}', '2026-03-01 14:05:09')");
  // Port 22 is listed for two addresses but gives one key, because the fold keeps ports without
  // their address or protocol.
  save("network", R"({"listening":[{"port":22,"address":"0.0.0.0","protocol":"tcp"},)"
                  R"({"port":22,"address":"::","protocol":"tcp6"}],"outbound":null})");
  save("network", "{not json");
  save("network", R"({"listening":[{"port":"443"}]})");  // wrong type: whole row skipped
  save("network", R"({"listening":[{"port":443,"address":"::","protocol":"tcp6"},)"
                  R"({"port":80,"address":"::","protocol":"tcp6"}],)"
                  R"("outbound":[{"local_port":1,"remote_ip":"10.0.0.1","remote_port":443}]})");
  // The first process has no parent_path, so it adds only its binary. The second adds its binary
  // and the pair bash to sshd, which is why parent_relationships holds a single entry.
  save("process",
       R"({"processes":[{"pid":1,"binary_path":"/usr/sbin/sshd","name":"sshd",)"
       R"("cmdline":"","ppid":0,"rss_bytes":1},{"pid":2,"binary_path":"/usr/bin/bash",)"
       R"("name":"bash","cmdline":"","ppid":1,"parent_path":"/usr/sbin/sshd","rss_bytes":1}]})");

  Engine engine = NewEngine(*store_, &registry::NewFold);
  util::Time before = util::Now();
  ASSERT_TRUE(engine.ComputeBaselines(std::vector<std::string>{"process", "network", "cron"}).ok());

  auto net = baseline("network");
  ASSERT_TRUE(net.has_value());
  // The keys stand in text order, so 443 comes before 80, although the fold adds ports as numbers.
  EXPECT_EQ(net->data, R"({"listening_ports":{"22":true,"443":true,"80":true,"8080":true},)"
                       R"("outbound_ips":{"10.0.0.1":true},"inbound_ips":{}})");
  // Five rows are stored and three are folded: the malformed one and the one with a string port
  // are counted too.
  EXPECT_EQ(net->snapshot_count, 5);
  EXPECT_EQ(util::FormatRFC3339(net->first_seen), "2026-03-01T14:05:09Z");
  // The second of slack lets a stored time that has lost its fraction still pass.
  EXPECT_FALSE(net->last_updated.Before(util::Add(before, -util::kSecond)));

  auto proc = baseline("process");
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(proc->data, R"({"binary_paths":{"/usr/bin/bash":true,"/usr/sbin/sshd":true},)"
                        R"("parent_relationships":{"/usr/bin/bash":{"/usr/sbin/sshd":true}}})");
  EXPECT_EQ(proc->snapshot_count, 1);

  EXPECT_FALSE(baseline("cron").has_value());  // never stored a snapshot
}

TEST_F(EngineTest, EveryRowUndecodableSavesEmptyMaps) {
  // Valid JSON of the wrong shape, followed by text that is not JSON at all. Both are refused, but
  // the count reaches 2, and it is a count of 0 that makes computeBaseline return without saving.
  save("users", "[1,2]");
  save("users", "");
  ASSERT_TRUE(NewEngine(*store_, &registry::NewFold).computeBaseline("users").ok());
  auto b = baseline("users");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->data, R"({"accounts":{},"ssh_keys":{},"login_sources":{}})");
  EXPECT_EQ(b->snapshot_count, 2);
}

TEST_F(EngineTest, UnknownCollectorOnlyWithRows) {
  Engine engine(*store_, &registry::NewFold);
  // With no rows the null accumulator is never used: the walk visits nothing, the count stays 0
  // and the call succeeds. The same engine then keeps that entry, and the row saved next makes the
  // walk return the error.
  EXPECT_TRUE(engine.ComputeBaselines(std::vector<std::string>{"printers"}).ok());
  save("printers", "{}");
  Status s = engine.ComputeBaselines(std::vector<std::string>{"printers", "process"});
  EXPECT_EQ(s.message(), "compute baseline for printers: unknown collector: printers");
}

TEST_F(EngineTest, SaveFailureStopsLaterCollectors) {
  save("process", R"({"processes":null})");
  save("network", R"({"listening":null,"outbound":null})");
  save("cron", R"({"entries":null})");
  // Only the insert of the network baseline fails, so process, earlier in the list, is already
  // saved by then, and cron, after it, is never reached.
  exec(
      "CREATE TRIGGER fail_net BEFORE INSERT ON baseline WHEN NEW.collector = 'network' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  Status s = NewEngine(*store_, &registry::NewFold)
                 .ComputeBaselines(std::vector<std::string>{"process", "network", "cron"});
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.message().rfind("compute baseline for network: ", 0), 0u) << s.message();
  EXPECT_NE(s.message().find("injected"), std::string::npos) << s.message();
  // Wrapping adds text in front of the message but must keep the code of the cause.
  EXPECT_EQ(s.code(), ErrorCode::kDatabase);
  EXPECT_TRUE(baseline("process").has_value());
  EXPECT_FALSE(baseline("cron").has_value());
}

TEST_F(EngineTest, RecomputingReplacesDataKeepsFirstSeen) {
  exec(
      "INSERT INTO snapshots (collector, data_json, collected_at) VALUES ('cron', "
      "'{\"entries\":null}', '2026-03-01 14:05:09')");
  ASSERT_TRUE(NewEngine(*store_, &registry::NewFold).computeBaseline("cron").ok());
  save("cron",
       R"({"entries":[{"type":"cron","schedule":"* * * * *","command":"x","source":"s"}]})");
  // A new engine holds nothing in memory, so it restores the stored running fold and folds only
  // the newer row: count 1 becomes 2, and the first row's time carries over.
  ASSERT_TRUE(NewEngine(*store_, &registry::NewFold).computeBaseline("cron").ok());
  auto b = baseline("cron");
  ASSERT_TRUE(b.has_value());
  // The key joins type, schedule and command; the source is not part of it.
  EXPECT_EQ(b->data, R"({"entries":{"cron|* * * * *|x":true}})");
  EXPECT_EQ(b->snapshot_count, 2);
  EXPECT_EQ(util::FormatRFC3339(b->first_seen), "2026-03-01T14:05:09Z");
}

TEST_F(EngineTest, FoldingOverRowsSkipsUndecodableOnes) {
  std::vector<storage::Snapshot> rows(3);
  rows[0].data =
      R"({"files":[{"path":"/etc/a","sha256":"A","mod_time":"2026-03-01T00:00:00Z","size":1}]})";
  rows[1].data = R"({"files":[{"path":"/etc/a","sha256":"B","mod_time":"bad time","size":1}]})";
  rows[2].data =
      R"({"files":[{"path":"/etc/a","sha256":"A","mod_time":"2026-03-01T00:00:00Z","size":1}]})";
  // The middle row does not decode, so the file never showed a second hash.
  std::unique_ptr<Accumulator> acc = NewFilesystemAccumulator();
  // Had the middle row been folded, hash B would have marked the file volatile for good, while the
  // latest hash would still end as A. Only volatile_files tells the two outcomes apart.
  for (const auto& row : rows) acc->AddRow(row.data);
  EXPECT_EQ(acc->ToJson(), R"({"files":{"/etc/a":"A"},"volatile_files":{}})");
}

// The process rows are decoded straight into the fold; they must accept and
// refuse exactly what the snapshot reader does.
TEST(ProcessFastPathTest, AgreesWithTheSnapshotReader) {
  // Covers nulls, missing, repeated and differently cased keys, wrong types and numbers at the
  // edge: 9223372036854775808 is one more than a signed 64-bit integer holds. Where a good entry
  // comes before a bad one, as with /c and then a string ppid, the good one must not be folded
  // either.
  const char* texts[] = {
      R"({"processes":[{"pid":1,"binary_path":"/a","name":"a","cmdline":"a","ppid":0,"parent_path":"/p","rss_bytes":5}]})",
      R"({"processes":null})",
      "null",
      "{}",
      R"({"processes":[null]})",
      R"({"x":{"y":[1]},"processes":[{"zz":1.5,"binary_path":"/b"}]})",
      R"({"processes":[{"binary_path":"/c","pid":"12"}]})",
      R"({"processes":[{"binary_path":"/c","pid":1.5}]})",
      R"({"processes":[{"binary_path":"/c","pid":1e3}]})",
      R"({"processes":[{"binary_path":"/c","pid":9223372036854775808}]})",
      R"({"processes":[{"binary_path":"/c","rss_bytes":true}]})",
      R"({"processes":[{"binary_path":"/c","name":3}]})",
      R"({"processes":[{"binary_path":"/c","cmdline":[]}]})",
      R"({"processes":[{"binary_path":7}]})",
      R"({"processes":[{"binary_path":"/c","parent_path":{}}]})",
      R"({"processes":[{"binary_path":"/c"},{"ppid":"x"}]})",
      R"({"processes":{}})",
      R"({"processes":[[]]})",
      R"({"processes":[1]})",
      R"({"processes":"none"})",
      "[]",
      "42",
      "\"text\"",
      "{\"processes\":[",
      "",
      R"({"processes":[{"binary_path":"/old"}],"processes":[{"binary_path":"/new"}]})",
      R"({"processes":[{"binary_path":"/x","binary_path":null,"parent_path":"/p"}]})",
      R"({"Processes":[{"Binary_Path":"/case"}]})",
  };
  ExpectFastPathAgrees<ProcessFold>(
      texts, [](std::string_view t) { return collector::ParseProcessSnapshot(t); });
}

// The network rows too: a host with thousands of connections stores rows
// that are read without building their records.
TEST(NetworkFastPathTest, AgreesWithTheSnapshotReader) {
  // Besides the number cases, inbound must be a real boolean, so 1 and "true" are tried as well. A
  // repeated outbound whose last value is null tests that addresses gathered from the first are
  // dropped.
  const char* texts[] = {
      R"({"listening":[{"port":22,"address":"0.0.0.0","pid":7,"process":"sshd","protocol":"tcp"}],)"
      R"("outbound":[{"local_port":5,"remote_ip":"198.51.100.1","remote_port":443,"pid":8,)"
      R"("process":"curl"},{"local_port":22,"remote_ip":"203.0.113.9","remote_port":5000,"inbound":true}]})",
      R"({"listening":null,"outbound":null})",
      "null",
      "{}",
      R"({"listening":[null],"outbound":[null]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","inbound":null}]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","inbound":true,"inbound":false}]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","remote_ip":null}]})",
      R"({"listening":[{"port":22,"port":null}]})",
      R"({"x":{"y":[1]},"listening":[{"zz":1.5,"port":80}]})",
      R"({"listening":[{"port":"22"}]})",
      R"({"listening":[{"port":22.5}]})",
      R"({"listening":[{"port":1e3}]})",
      R"({"listening":[{"port":9223372036854775808}]})",
      R"({"listening":[{"port":22,"pid":"7"}]})",
      R"({"listening":[{"port":22,"address":4}]})",
      R"({"listening":[{"port":22,"protocol":[]}]})",
      R"({"listening":[{"port":22,"process":{}}]})",
      R"({"outbound":[{"remote_ip":7}]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","inbound":"true"}]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","inbound":1}]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","local_port":"x"}]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","remote_port":-1.0}]})",
      R"({"outbound":[{"remote_ip":"192.0.2.1","process":false}]})",
      R"({"listening":[{"port":22}],"outbound":[{"remote_ip":"192.0.2.1"},{"pid":"x"}]})",
      R"({"listening":{}})",
      R"({"outbound":"none"})",
      R"({"listening":[[]]})",
      R"({"outbound":[1]})",
      "[]",
      "42",
      "\"text\"",
      "{\"listening\":[",
      "",
      R"({"listening":[{"port":1}],"listening":[{"port":2}]})",
      R"({"outbound":[{"remote_ip":"old"}],"outbound":null})",
      R"({"Listening":[{"Port":3}],"OUTBOUND":[{"remote_ip":"case"}]})",
  };
  ExpectFastPathAgrees<NetworkFold>(
      texts, [](std::string_view t) { return collector::ParseNetworkSnapshot(t); });
}

// Rows read in turn, with undecodable ones between and the buffers freed
// between some, fold as their records do.
TEST(NetworkFastPathTest, RowsInTurnAsRecords) {
  const char* rows[] = {
      R"({"listening":[{"port":443}],"outbound":[{"remote_ip":"192.0.2.1"}]})",
      R"({"listening":[{"port":8080}],"outbound":[{"remote_ip":"192.0.2.2","inbound":true},{"pid":"x"}]})",
      R"({"listening":[{"port":22}],"outbound":[{"remote_ip":"192.0.2.1","inbound":true}]})",
      "{not json",
      R"({"outbound":[{"remote_ip":"192.0.2.3"},{"remote_ip":"192.0.2.1"}]})",
  };
  NetworkFold fast, slow;
  int i = 0;
  for (const char* r : rows) {
    fast.AddRow(r);
    // Trims after the second and fourth rows, so the third and fifth are read with fresh buffers
    // while the record so far must survive.
    if (++i % 2 == 0) fast.Trim();
    auto record = collector::ParseNetworkSnapshot(r);
    if (record) slow.Add(*record);
  }
  EXPECT_EQ(ToJson(fast.Finish()), ToJson(slow.Finish()));
  // The comparison above would also pass if both folds were wrong in the same way; the fixed text
  // rules that out.
  EXPECT_EQ(ToJson(fast.Finish()),
            R"({"listening_ports":{"22":true,"443":true},"outbound_ips":{"192.0.2.1":true,)"
            R"("192.0.2.3":true},"inbound_ips":{"192.0.2.1":true}})");
}

}  // namespace
}  // namespace quorvik::baseline

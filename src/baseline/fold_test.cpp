/*
 * Feeds small hand-written snapshots to the folds and compares the JSON text of each finished
 * baseline with a literal. Records go in through Add, and the process fold's stored rows also go
 * in through AddRow, which must reach the same kind of baseline without building a record. Several
 * snapshots given to one fold stand for successive scans, so the order of the calls matters where
 * a later value replaces an earlier one. Baselines are sorted maps, so the expected text does not
 * depend on the order in which keys were added.
 */
#include "baseline/fold.h"

#include <gtest/gtest.h>

namespace quorvik::baseline {
namespace {

using collector::ProcessInfo;

// The pid is the same in every entry, so entries differ just by path, parent and ppid, and a
// duplicate in a list is a true duplicate for the fold.
ProcessInfo proc(std::string path, std::string parent, int64_t ppid = 10) {
  ProcessInfo p;
  p.pid = 100;
  p.binary_path = std::move(path);
  p.parent_path = std::move(parent);
  p.ppid = ppid;
  return p;
}

// An entry with an empty parent still counts as an executable but gets no key in
// parent_relationships, as init shows.
TEST(ProcessFoldTest, ParentsPerExecutableAndEmptyPathsIgnored) {
  ProcessFold fold;
  fold.Add({{proc("/usr/bin/bash", "/usr/sbin/sshd"), proc("/usr/sbin/init", "", 0)}});
  // The entry with an empty path must add nothing, not even its parent. The last entry repeats a
  // pair from the first snapshot and must not show twice.
  fold.Add({{proc("/usr/bin/bash", "/usr/bin/bash"), proc("", "/usr/sbin/sshd"),
             proc("/usr/bin/bash", "/usr/sbin/sshd")}});
  EXPECT_EQ(
      ToJson(fold.Finish()),
      R"({"binary_paths":{"/usr/bin/bash":true,"/usr/sbin/init":true},)"
      R"("parent_relationships":{"/usr/bin/bash":{"/usr/bin/bash":true,"/usr/sbin/sshd":true}}})");
}

// Executables and parents share one numbering in the fold, so a path known just as a parent must
// stay out of binary_paths until it also appears as a binary.
TEST(ProcessFoldTest, ParentPathAloneIsNotAnExecutable) {
  ProcessFold fold;
  fold.Add({{proc("/usr/bin/cron", "/usr/sbin/init")}});
  EXPECT_EQ(ToJson(fold.Finish()),
            R"({"binary_paths":{"/usr/bin/cron":true},)"
            R"("parent_relationships":{"/usr/bin/cron":{"/usr/sbin/init":true}}})");
}

TEST(ProcessFoldTest, RowsDecodeStraightIntoTheFold) {
  struct Case {
    const char* name;
    const char* json;
    bool decodes;
  };
  // Null is accepted for the root, the list, an item or a field and adds nothing. A wrong type
  // refuses the whole row, even in fields the baseline does not keep, such as pid or cmdline. The
  // "pid too big" value is 2^63, one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"full",
       R"({"processes":[{"pid":1,"binary_path":"/a","name":"a","cmdline":"a -x","ppid":0,"rss_bytes":5}]})",
       true},
      {"null list", R"({"processes":null})", true},
      {"null root", "null", true},
      {"empty", "{}", true},
      {"null item", R"({"processes":[null]})", true},
      {"exited", R"({"processes":[{"binary_path":"/b","exited":true},{"exited":null}]})", true},
      {"exited as text", R"({"processes":[{"binary_path":"/b","exited":"true"}]})", false},
      {"unknown keys", R"({"x":{"y":[1]},"processes":[{"zz":1.5,"binary_path":"/b"}]})", true},
      {"pid as text", R"({"processes":[{"binary_path":"/c","pid":"12"}]})", false},
      {"pid fraction", R"({"processes":[{"binary_path":"/c","pid":1.5}]})", false},
      {"pid too big", R"({"processes":[{"binary_path":"/c","pid":9223372036854775808}]})", false},
      {"rss as bool", R"({"processes":[{"binary_path":"/c","rss_bytes":true}]})", false},
      {"name as number", R"({"processes":[{"binary_path":"/c","name":3}]})", false},
      {"cmdline as array", R"({"processes":[{"binary_path":"/c","cmdline":[]}]})", false},
      {"path as number", R"({"processes":[{"binary_path":7}]})", false},
      {"parent as object", R"({"processes":[{"binary_path":"/c","parent_path":{}}]})", false},
      {"bad in later item", R"({"processes":[{"binary_path":"/c"},{"ppid":"x"}]})", false},
      {"list as object", R"({"processes":{}})", false},
      {"item as array", R"({"processes":[[]]})", false},
      {"root as array", "[]", false},
      {"not json", "{\"processes\":[", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    // A fresh fold per case, so that the emptiness check below cannot see paths from an earlier
    // row.
    ProcessFold fold;
    EXPECT_EQ(fold.AddRow(c.json), c.decodes) << c.name;
    // A row that does not decode adds nothing at all, not even its valid part.
    if (!c.decodes) {
      EXPECT_EQ(ToJson(fold.Finish()), R"({"binary_paths":{},"parent_relationships":{}})")
          << c.name;
    }
  }
}

// The parent is taken from parent_path and not looked up through ppid: bash has ppid 1 but no
// parent_path, so it gets no relationship.
TEST(ProcessFoldTest, ExecutablesThatEndedBeforeTheScanAreLearned) {
  ProcessFold fold;
  ASSERT_TRUE(fold.AddRow(
      R"({"processes":[{"pid":5,"binary_path":"/usr/bin/bash","ppid":1,"rss_bytes":1},)"
      R"({"pid":9,"binary_path":"/usr/bin/logrotate","ppid":5,"parent_path":"/usr/bin/bash",)"
      R"("rss_bytes":0,"exited":true}]})"));
  EXPECT_EQ(ToJson(fold.Finish()),
            R"({"binary_paths":{"/usr/bin/bash":true,"/usr/bin/logrotate":true},)"
            R"("parent_relationships":{"/usr/bin/logrotate":{"/usr/bin/bash":true}}})");
}

// The second "processes" list replaces the first, so /old is gone, and /new replaces /x. A later
// null does not clear a value: parent_path stays /p.
TEST(ProcessFoldTest, RepeatedKeysLastWins) {
  ProcessFold fold;
  ASSERT_TRUE(fold.AddRow(
      R"({"processes":[{"binary_path":"/old"}],"processes":[{"binary_path":"/x","binary_path":"/new","parent_path":"/p","parent_path":null}]})"));
  EXPECT_EQ(ToJson(fold.Finish()),
            R"({"binary_paths":{"/new":true},"parent_relationships":{"/new":{"/p":true}}})");
}

TEST(ProcessFoldTest, RowsFoldedInTurnKeepEveryChange) {
  // Rows repeat the previous row's entries at the same places, change one,
  // shift others, and fail to decode in between.
  const char* rows[] = {
      R"({"processes":[{"binary_path":"/a","parent_path":"/p"},{"binary_path":"/b"}]})",
      R"({"processes":[{"binary_path":"/a","parent_path":"/q"},{"binary_path":"/b"}]})",
      R"({"processes":[{"binary_path":"/c","parent_path":"/a"},{"binary_path":"/d"},{"pid":"x"}]})",
      R"({"processes":[{"binary_path":"/a","parent_path":"/q"},{"binary_path":"/e","parent_path":"/b"}]})",
      R"({"processes":[{"binary_path":"/b"},{"binary_path":"/a","parent_path":"/r"}]})",
  };
  ProcessFold fold;
  // The results are ignored because the third row is meant to fail: its last pid is text, so /c
  // and /d must not appear below. The fourth row then has to be folded correctly after that
  // failure.
  for (const char* r : rows) fold.AddRow(r);
  EXPECT_EQ(ToJson(fold.Finish()),
            R"({"binary_paths":{"/a":true,"/b":true,"/e":true},"parent_relationships":)"
            R"({"/a":{"/p":true,"/q":true,"/r":true},"/e":{"/b":true}}})");
}

TEST(NetworkFoldTest, OnePortOverBothFamiliesOneKey) {
  NetworkFold fold;
  collector::NetworkSnapshot s;
  s.listening = {{22, "0.0.0.0", 1, "sshd", "tcp"},
                 {22, "::", 1, "sshd", "tcp6"},
                 {8080, "127.0.0.1", 0, "", "tcp"}};
  s.outbound = {{5000, "10.0.0.1", 443, 2, "curl"}, {5001, "10.0.0.1", 80, 2, "curl"}};
  fold.Add(s);
  fold.Add({{{80, "0.0.0.0", 0, "", "tcp"}}, {{5002, "2001:db8::1", 443, 0, ""}}});
  EXPECT_EQ(ToJson(fold.Finish()), R"({"listening_ports":{"22":true,"80":true,"8080":true},)"
                                   R"("outbound_ips":{"10.0.0.1":true,"2001:db8::1":true},)"
                                   R"("inbound_ips":{}})");
}

// Clients connecting in are learned apart from the destinations the host
// reaches out to; one address can be both.
TEST(NetworkFoldTest, InboundClientsAreNotDestinations) {
  NetworkFold fold;
  collector::NetworkSnapshot s;
  s.listening = {{22, "0.0.0.0", 1, "sshd", "tcp"}};
  s.outbound = {{22, "203.0.113.5", 50122, 1, "sshd", true},
                {22, "198.51.100.7", 40000, 1, "sshd", true},
                {41000, "198.51.100.7", 443, 2, "curl"}};
  fold.Add(s);
  // The known client returns from another port and adds no key; the empty listening list does not
  // remove port 22.
  fold.Add({{}, {{22, "203.0.113.5", 50123, 1, "sshd", true}}});
  EXPECT_EQ(ToJson(fold.Finish()),
            R"({"listening_ports":{"22":true},"outbound_ips":{"198.51.100.7":true},)"
            R"("inbound_ips":{"198.51.100.7":true,"203.0.113.5":true}})");
}

collector::FilesystemSnapshot files(
    std::initializer_list<std::pair<const char*, const char*>> list) {
  collector::FilesystemSnapshot s;
  for (const auto& [path, sum] : list) s.files.push_back({path, sum, util::InUTC(0, 0), 1});
  return s;
}

TEST(FilesystemFoldTest, LatestHashWinsAndChangesMakeVolatile) {
  FilesystemFold fold;
  // The hosts file goes A, B, A: its latest hash equals its first, yet it stays volatile because B
  // was seen in between. A path absent from a later snapshot, like motd, keeps its last hash.
  fold.Add(files({{"/etc/hosts", "A"}, {"/etc/passwd", "P"}, {"/etc/motd", "M"}}));
  fold.Add(files({{"/etc/hosts", "B"}}));  // passwd and motd missing here
  fold.Add(files({{"/etc/hosts", "A"}, {"/etc/passwd", "P"}}));
  EXPECT_EQ(ToJson(fold.Finish()),
            R"({"files":{"/etc/hosts":"A","/etc/motd":"M","/etc/passwd":"P"},)"
            R"("volatile_files":{"/etc/hosts":true}})");
}

// The first two entries differ in user and source alone and collapse into one key.
TEST(CronFoldTest, UserAndSourceAreNotPartOfTheKey) {
  CronFold fold;
  collector::CronSnapshot s;
  s.entries = {{"cron", "0 3 * * *", "/usr/local/bin/backup.sh", "root", "/etc/crontab"},
               {"cron", "0 3 * * *", "/usr/local/bin/backup.sh", "", "/etc/cron.d/backup"},
               {"systemd_timer", "logrotate.timer", "logrotate.service", "", "logrotate.timer"}};
  fold.Add(s);
  EXPECT_EQ(ToJson(fold.Finish()), R"({"entries":{"cron|0 3 * * *|/usr/local/bin/backup.sh":true,)"
                                   R"("systemd_timer|logrotate.timer|logrotate.service":true}})");
}

TEST(UsersFoldTest, KeysAndSourcesPerUser) {
  UsersFold fold;
  collector::UsersSnapshot none;  // no accounts, no keys, no logins
  fold.Add(none);
  EXPECT_EQ(ToJson(fold.Finish()), R"({"accounts":{},"ssh_keys":{},"login_sources":{}})");

  collector::UsersSnapshot s;
  s.accounts = {{"root", 0, 0, "/root", "/bin/bash"}, {"alice", 1000, 1000, "/home/a", "/bin/sh"}};
  s.ssh_keys["root"] = {{"ffff", "ssh-ed25519", "a@b"}, {"aaaa", "ssh-rsa", ""}};
  // A user with an empty key list still gets an entry, written as {}, unlike a user who is absent
  // from ssh_keys.
  s.ssh_keys["alice"] = {};
  s.logins = {{"root", "10.0.0.1"}, {"alice", "10.0.0.2"}, {"root", "10.0.0.1"}};
  fold.Add(s);
  EXPECT_EQ(ToJson(fold.Finish()),
            R"({"accounts":{"alice":true,"root":true},)"
            R"("ssh_keys":{"alice":{},"root":{"aaaa":true,"ffff":true}},)"
            R"("login_sources":{"alice":{"10.0.0.2":true},"root":{"10.0.0.1":true}}})");
}

}  // namespace
}  // namespace quorvik::baseline

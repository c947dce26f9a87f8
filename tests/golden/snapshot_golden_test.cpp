// The snapshot records' JSON text, as the snapshots table stores it: every
// record shape of the five collectors, the round trip of each stored text,
// and the readers' error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/records.h"
#include "golden/golden.h"
#include "util/timeutil.h"

namespace quorvik::collector {
namespace {

using golden::ExpectGolden;
using golden::ReadGolden;

// The two calls into the records module: write a record, and read a stored
// text of a collector and write it again (or give the reader's error).
std::string write(const SnapshotRecord& r) { return ToJson(r); }

std::string rewrite(const std::string& collector, const std::string& json) {
  auto again = [](auto parsed) -> std::string {
    if (!parsed) return "error: " + parsed.error().message();
    return ToJson(*parsed);
  };
  if (collector == "process") return again(ParseProcessSnapshot(json));
  if (collector == "network") return again(ParseNetworkSnapshot(json));
  if (collector == "filesystem") return again(ParseFilesystemSnapshot(json));
  if (collector == "cron") return again(ParseCronSnapshot(json));
  return again(ParseUsersSnapshot(json));
}

ProcessInfo proc(int64_t pid, std::string path, std::string cmdline, int64_t ppid,
                 std::string parent, int64_t rss, bool exited) {
  return ProcessInfo{pid, path,  path.substr(path.rfind('/') + 1), cmdline, ppid, parent,
                     rss, exited};
}

struct Case {
  std::string file;       // under snapshot/
  std::string collector;  // the reader of the round trip
  SnapshotRecord record;
  bool round_trip = true;  // false when the text is not what was written
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      {"process_full.json", "process",
       ProcessSnapshot{{
           proc(412, "/usr/sbin/sshd", "sshd: /usr/sbin/sshd -D", 1, "/usr/lib/systemd/systemd",
                7340032, false),
           proc(0, "/usr/bin/curl", "curl -s http://example.test", 412, "/usr/sbin/sshd", 0, true),
       }}});
  out.push_back({"process_minimal.json", "process",
                 ProcessSnapshot{{proc(1, "/sbin/init", "", 0, "", 0, false)}}});
  out.push_back({"process_empty.json", "process", ProcessSnapshot{}});
  out.push_back({"network_full.json", "network",
                 NetworkSnapshot{
                     {
                         {22, "0.0.0.0", 412, "sshd", "tcp"},
                         {8080, "::", 0, "", "tcp6"},
                     },
                     {
                         {51234, "203.0.113.9", 443, 900, "curl", false},
                         {22, "198.51.100.7", 60122, 412, "sshd", true},
                         {40000, "2001:db8::1", 5432, 0, "", false},
                     },
                 }});
  out.push_back({"network_listening_only.json", "network",
                 NetworkSnapshot{{{53, "127.0.0.53", 0, "", "tcp"}}, {}}});
  out.push_back({"network_empty.json", "network", NetworkSnapshot{}});
  out.push_back(
      {"filesystem_full.json", "filesystem",
       FilesystemSnapshot{{
           {"/etc/passwd", std::string(64, 'a'), util::InUTC(1767225600, 0), 1842},
           {"/etc/ssh/sshd_config", std::string(64, 'b'), util::InUTC(1767225600, 123456789), 3301},
           {"/etc/hosts", std::string(64, 'c'), util::InZone(1767225600, 500000000, 3600, "CET"),
            0},
           {"/etc/crontab", "", util::InZone(1767225600, 0, -5 * 3600 - 1800, ""), 12},
       }}});
  out.push_back({"filesystem_empty.json", "filesystem", FilesystemSnapshot{}});
  out.push_back({"cron_full.json", "cron",
                 CronSnapshot{{
                     {"cron", "*/5 * * * *", "/usr/local/bin/backup --all", "root", "/etc/crontab"},
                     {"cron", "@reboot", "echo hi", "", "/var/spool/cron/crontabs/alice"},
                     {"systemd_timer", "daily", "logrotate.service", "", "logrotate.timer"},
                 }}});
  out.push_back({"cron_empty.json", "cron", CronSnapshot{}});
  UsersSnapshot users;
  users.accounts = {{"root", 0, 0, "/root", "/bin/bash"},
                    {"alice", 1000, 1000, "/home/alice", "/bin/zsh"}};
  users.ssh_keys["root"] = {{"SHA256:rootkey1", "ssh-ed25519", "root@host"},
                            {"SHA256:rootkey2", "ssh-rsa", ""}};
  users.ssh_keys["alice"] = {{"SHA256:alicekey", "ecdsa-sha2-nistp256", "alice laptop"}};
  users.ssh_keys["Bob"] = {};  // upper case sorts first; a user with no keys
  users.logins = {{"alice", "203.0.113.5"}, {"root", ""}};
  out.push_back({"users_full.json", "users", users});
  out.push_back({"users_empty.json", "users", UsersSnapshot{}});
  // Texts from the host: quotes, backslash, control characters, the
  // characters written as \u escapes, and non-ASCII UTF-8.
  out.push_back(
      {"process_escapes.json", "process",
       ProcessSnapshot{{proc(7, "/tmp/a \"b\"\\c", "x\ty\nz\r\x01\x1f\x7f <&> \u2028\u2029", 1,
                             "/opt/caf\u00e9/\u65e5\u672c", 1, false)}}});
  // Bytes that are not UTF-8 are written as U+FFFD, so the text read back
  // is not the record written.
  out.push_back(
      {"cron_invalid_utf8.json", "cron",
       CronSnapshot{{{"cron", "* * * * *", "run \xff\xfe end", "us\xc3", "/etc/cron.d/x"}}},
       false});
  return out;
}

TEST(SnapshotGolden, RecordsWriteTheirStoredText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    ExpectGolden("snapshot/" + c.file, write(c.record));
  }
}

// Reading a stored text and writing it again gives the same bytes.
TEST(SnapshotGolden, StoredTextsRoundTrip) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    const std::string text = ReadGolden("snapshot/" + c.file);
    ASSERT_FALSE(text.empty());
    const std::string again = rewrite(c.collector, text);
    if (c.round_trip) {
      EXPECT_EQ(again, text);
    } else {
      EXPECT_EQ(rewrite(c.collector, again), again);
    }
  }
}

// What the readers make of texts they do not write: the error texts, and
// the records read from texts with keys missing, extra, null or repeated.
TEST(SnapshotGolden, ReadersAnswerOddTexts) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"process", ""},
      {"process", "not json"},
      {"process", "[]"},
      {"process", "{}"},
      {"process", R"({"processes":{}})"},
      {"process", R"({"processes":[{"pid":"12"}]})"},
      {"process", R"({"processes":[{"pid":1.5}]})"},
      {"process", R"({"processes":[{"binary_path":7}]})"},
      {"process", R"({"processes":[{"exited":"yes"}]})"},
      {"process", R"({"processes":[{"pid":3,"unknown":1,"exited":false}],"extra":true})"},
      {"network", R"({"listening":[{"port":"22"}]})"},
      {"network", R"({"outbound":[{"inbound":1}]})"},
      {"network", R"({"listening":null,"outbound":null})"},
      {"filesystem", R"({"files":[{"mod_time":"yesterday"}]})"},
      {"filesystem", R"({"files":[{"mod_time":12}]})"},
      {"filesystem", R"({"files":[{"path":"/x","size":-1}]})"},
      {"cron", R"({"entries":[{"user":null}]})"},
      {"cron", R"({"entries":"x"})"},
      {"users", R"({"ssh_keys":[]})"},
      {"users", R"({"ssh_keys":{"root":{}}})"},
      {"users", R"({"ssh_keys":{"root":null}})"},
      {"users", R"({"accounts":[{"uid":-1,"gid":true}]})"},
      {"users", R"({"logins":[{"source_ip":1}]})"},
  };
  std::string out;
  for (const auto& [collector, text] : inputs) {
    out += collector + " " + text + "\n  => " + rewrite(collector, text) + "\n";
  }
  ExpectGolden("snapshot/readers.txt", out);
}

}  // namespace
}  // namespace quorvik::collector

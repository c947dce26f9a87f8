// The baseline records' JSON text, as the baselines table stores it and the
// cloud stream sends it, and the baseline the accumulators fold from a run
// of stored snapshot rows.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "baseline/accumulator.h"
#include "baseline/fold.h"
#include "baseline/records.h"
#include "collector/records.h"
#include "golden/golden.h"

namespace quorvik::baseline {
namespace {

using golden::ExpectGolden;
using golden::ReadGolden;

using Record =
    std::variant<ProcessBaseline, NetworkBaseline, FilesystemBaseline, CronBaseline, UsersBaseline>;

// The calls into the baseline module: write a record; read a stored text of
// a collector and write it again (or give the reader's error); fold rows.
std::string write(const Record& r) {
  // The generic lambda lets overload resolution pick the ToJson of the type held, so a type added
  // to Record needs a ToJson of its own or this will not compile.
  return std::visit([](const auto& b) { return ToJson(b); }, r);
}

std::string rewrite(const std::string& collector, const std::string& json) {
  // Generic because the parsers return different result types; the matching ToJson follows from
  // the record inside.
  auto again = [](auto parsed) -> std::string {
    if (!parsed) return "error: " + parsed.error().message();
    return ToJson(*parsed);
  };
  if (collector == "process") return again(ParseProcessBaseline(json));
  if (collector == "network") return again(ParseNetworkBaseline(json));
  if (collector == "filesystem") return again(ParseFilesystemBaseline(json));
  if (collector == "cron") return again(ParseCronBaseline(json));
  // Any other name ends up here, so a misspelled collector in a test table would be read as users.
  return again(ParseUsersBaseline(json));
}

// Rows are added in the order given, and the loop goes on after one that does not decode. The
// collector must be a name NewAccumulator knows, since its result is used without a check.
std::string accumulate(const std::string& collector, const std::vector<std::string>& rows) {
  auto acc = NewAccumulator(collector);
  for (const std::string& row : rows) acc->AddRow(row);
  return acc->ToJson();
}

struct Case {
  std::string file;  // under baseline/
  std::string collector;
  Record record;
};

// Both the writing test and the round trip use this list, so a record added here needs a golden
// file and is checked in both directions.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"process_empty.json", "process", ProcessBaseline{}});
  out.push_back({"network_empty.json", "network", NetworkBaseline{}});
  out.push_back({"filesystem_empty.json", "filesystem", FilesystemBaseline{}});
  out.push_back({"cron_empty.json", "cron", CronBaseline{}});
  out.push_back({"users_empty.json", "users", UsersBaseline{}});

  ProcessBaseline p;
  // Entries with false stand beside those with true, so a writer that drops or flips them is
  // caught. One key holds a quote and a backslash.
  p.binary_paths = {{"/usr/sbin/sshd", true}, {"/usr/bin/old", false}, {"/bin/b\"a\\sh", true}};
  p.parent_relationships["/usr/bin/curl"] = {{"/usr/sbin/sshd", true}, {"/bin/bash", false}};
  // A key with an empty inner map, which must not vanish when written.
  p.parent_relationships["/usr/sbin/sshd"] = {};
  out.push_back({"process_full.json", "process", p});

  NetworkBaseline n;
  // The ports tell number order from text order: as numbers 80 comes before 443, as text "443"
  // comes before "80". The golden file fixes which one is written.
  n.listening_ports = {{22, true}, {80, true}, {443, true}, {8080, false}, {0, true}};
  n.outbound_ips = {{"203.0.113.9", true}, {"2001:db8::1", true}, {"10.0.0.1", false}};
  n.inbound_ips = {{"198.51.100.7", true}};
  out.push_back({"network_full.json", "network", n});

  FilesystemBaseline f;
  f.files = {{"/etc/passwd", std::string(64, 'a')}, {"/etc/hosts", ""}};
  f.volatile_files = {{"/etc/resolv.conf", true}, {"/etc/mtab", false}};
  out.push_back({"filesystem_full.json", "filesystem", f});

  CronBaseline c;
  c.entries = {{"cron|*/5 * * * *|/usr/local/bin/backup", true},
               {"systemd_timer|daily|logrotate.service", false},
               {"cron|@reboot|echo \"\x01\u00e9\"", true}};
  out.push_back({"cron_full.json", "cron", c});

  UsersBaseline u;
  u.accounts = {{"root", true}, {"alice", true}, {"mallory", false}};
  u.ssh_keys["root"] = {{"SHA256:rootkey1", true}, {"SHA256:rootkey2", false}};
  u.ssh_keys["alice"] = {};
  // An empty address is a key like any other here, next to a real one.
  u.login_sources["alice"] = {{"203.0.113.5", true}, {"", true}};
  out.push_back({"users_full.json", "users", u});
  return out;
}

TEST(BaselineGolden, RecordsWriteTheirStoredText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    ExpectGolden("baseline/" + c.file, write(c.record));
  }
}

TEST(BaselineGolden, StoredTextsRoundTrip) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    const std::string text = ReadGolden("baseline/" + c.file);
    // A missing file reads as empty text, so it stops the test here with a clear cause instead of
    // showing up as a reader's error.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(rewrite(c.collector, text), text);
  }
}

TEST(BaselineGolden, ReadersAnswerOddTexts) {
  // Besides wrong types, the port keys try text, a number with a letter after it, twenty nines
  // (more than 64 bits can hold), a negative number and leading zeros. Other inputs repeat a key,
  // use null or add an unknown key. The golden file records the answer, be it a record or an
  // error.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"process", ""},
      {"process", "[]"},
      {"process", R"({"binary_paths":null,"parent_relationships":null})"},
      {"process", R"({"binary_paths":["/bin/sh"]})"},
      {"process", R"({"binary_paths":{"/bin/sh":1}})"},
      {"process", R"({"parent_relationships":{"/bin/sh":true}})"},
      {"network", R"({"listening_ports":{"ssh":true}})"},
      {"network", R"({"listening_ports":{"22x":true}})"},
      {"network", R"({"listening_ports":{"99999999999999999999":true}})"},
      {"network", R"({"listening_ports":{"-1":true,"007":true}})"},
      {"network", R"({"listening_ports":{"22":"yes"}})"},
      {"filesystem", R"({"files":{"/etc/x":true}})"},
      {"cron", R"({"entries":{"a":true},"entries":{"b":true}})"},
      {"users", R"({"ssh_keys":{"root":["k"]}})"},
      {"users", R"({"login_sources":{"root":null},"extra":1})"},
  };
  std::string out;
  for (const auto& [collector, text] : inputs) {
    out += collector + " " + text + "\n  => " + rewrite(collector, text) + "\n";
  }
  ExpectGolden("baseline/readers.txt", out);
}

// A few snapshot rows per collector, oldest first, one of which does not
// decode, as the switch to monitoring folds them.
std::vector<std::string> rows(const std::string& collector) {
  using namespace collector;
  // One text serves all five collectors, because it gives a wrong type to a list key of each.
  const std::string bad = R"({"processes":"x","listening":1,"files":2,"entries":3,"accounts":4})";
  if (collector == "process") {
    ProcessSnapshot a{{{1, "/sbin/init", "init", "", 0, "", 0, false},
                       {20, "/usr/sbin/sshd", "sshd", "", 1, "/sbin/init", 0, false}}};
    ProcessSnapshot b{{{21, "/usr/bin/curl", "curl", "", 20, "/usr/sbin/sshd", 0, true},
                       {22, "/usr/bin/curl", "curl", "", 1, "", 0, false},
                       {23, "/usr/sbin/sshd", "sshd", "", 1, "/sbin/init", 0, false}}};
    // The bad row stands second, so the fold has to carry on after it. The empty snapshot at the
    // end shows whether a scan without processes changes what was gathered before.
    return {ToJson(a), bad, ToJson(b), ToJson(ProcessSnapshot{})};
  }
  if (collector == "network") {
    NetworkSnapshot a{{{22, "0.0.0.0", 1, "sshd", "tcp"}, {443, "::", 0, "", "tcp6"}},
                      {{5000, "203.0.113.9", 443, 0, "", false}}};
    NetworkSnapshot b{
        {{80, "0.0.0.0", 0, "", "tcp"}, {22, "::", 0, "", "tcp6"}},
        {{22, "198.51.100.7", 6000, 0, "", true}, {5001, "203.0.113.10", 53, 0, "", false}}};
    return {ToJson(a), bad, ToJson(b)};
  }
  if (collector == "filesystem") {
    // Over the three rows resolv.conf goes from 2s to 3s and back to 2s, so comparing just the
    // first and last hash would miss the change. hosts stays the same, and passwd first appears in
    // the second good row.
    FilesystemSnapshot a{{{"/etc/hosts", std::string(64, '1'), util::InUTC(1, 0), 1},
                          {"/etc/resolv.conf", std::string(64, '2'), util::InUTC(1, 0), 1}}};
    FilesystemSnapshot b{{{"/etc/hosts", std::string(64, '1'), util::InUTC(2, 0), 1},
                          {"/etc/resolv.conf", std::string(64, '3'), util::InUTC(2, 0), 1},
                          {"/etc/passwd", std::string(64, '4'), util::InUTC(2, 0), 1}}};
    FilesystemSnapshot c{{{"/etc/resolv.conf", std::string(64, '2'), util::InUTC(3, 0), 1}}};
    return {ToJson(a), bad, ToJson(b), ToJson(c)};
  }
  if (collector == "cron") {
    CronSnapshot a{{{"cron", "@daily", "backup", "root", "/etc/crontab"}}};
    // The same source, schedule and command as in the first row but another user and file, which
    // shows whether the two become one entry.
    CronSnapshot b{{{"cron", "@daily", "backup", "", "/etc/cron.d/backup"},
                    {"systemd_timer", "weekly", "fstrim.service", "", "fstrim.timer"}}};
    return {ToJson(a), bad, ToJson(b)};
  }
  UsersSnapshot a;
  a.accounts = {{"root", 0, 0, "/root", "/bin/bash"}};
  a.ssh_keys["root"] = {{"SHA256:k1", "ssh-ed25519", "c"}};
  a.logins = {{"root", "203.0.113.5"}};
  UsersSnapshot b;
  b.accounts = {{"alice", 1000, 1000, "/home/alice", "/bin/sh"}};
  b.ssh_keys["alice"] = {};
  // root has k1 in the first row and k2 in this one, so the result tells whether keys are gathered
  // over the rows or replaced by the latest.
  b.ssh_keys["root"] = {{"SHA256:k2", "ssh-rsa", ""}};
  b.logins = {{"alice", ""}, {"alice", "198.51.100.1"}};
  return {ToJson(a), bad, ToJson(b)};
}

TEST(BaselineGolden, AccumulatorsFoldRows) {
  // The list holds plain C strings; making a std::string of each is what allows the + with a
  // literal below.
  for (const std::string collector : {"process", "network", "filesystem", "cron", "users"}) {
    SCOPED_TRACE(collector);
    ExpectGolden("fold/" + collector + ".json", accumulate(collector, rows(collector)));
  }
}

// The process and network folds also take decoded records; fed the rows
// that decode, they give the same text as the row-reading accumulator.
TEST(BaselineGolden, RecordFoldsAgreeWithAccumulators) {
  ProcessFold p;
  for (const std::string& row : rows("process")) {
    // Here the test itself leaves out the row that does not decode, while the accumulator is
    // handed it and has to cope.
    if (auto r = collector::ParseProcessSnapshot(row)) p.Add(*r);
  }
  // Checked against the file the accumulator test uses, so the two ways of folding cannot drift
  // apart unnoticed.
  EXPECT_EQ(ToJson(p.Finish()), ReadGolden("fold/process.json"));
  NetworkFold n;
  for (const std::string& row : rows("network")) {
    if (auto r = collector::ParseNetworkSnapshot(row)) n.Add(*r);
  }
  EXPECT_EQ(ToJson(n.Finish()), ReadGolden("fold/network.json"));
}

}  // namespace
}  // namespace quorvik::baseline

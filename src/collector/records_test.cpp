/*
 * Pins the JSON form of the snapshot records from both directions. Hand-built records are written
 * and compared with golden files, the golden texts are parsed and written again, and small literal
 * texts cover null, missing, duplicate and wrongly typed values. The golden builders and files
 * must change together, since the comparison is on the whole text. A difference here means that
 * the stored database format has changed.
 */
#include "collector/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvik::collector {
namespace {

// Trailing newlines are dropped because ToJson writes none, while a text file usually ends in one.
// A file that cannot be opened is reported by name, but the check does not stop the test: the
// function then returns an empty string and the caller's comparison fails too.
std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(QUORVIK_TESTDATA_DIR) + "/snapshots/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(RecordsJsonTest, ListeningPortWithoutOwner) {
  NetworkSnapshot s;
  s.listening.push_back({22, "0.0.0.0", 0, "", "tcp"});
  EXPECT_EQ(ToJson(s),
            R"({"listening":[{"port":22,"address":"0.0.0.0","protocol":"tcp"}],"outbound":null})");
}

TEST(RecordsJsonTest, EmptyUsersSnapshot) {
  EXPECT_EQ(ToJson(UsersSnapshot{}), R"({"accounts":null,"ssh_keys":{},"logins":null})");
}

// Here each record is wrapped in a SnapshotRecord, so the call goes through ToJson for the
// wrapper, which has to reach the table of the record inside.
TEST(RecordsJsonTest, EmptyListsAreNull) {
  struct {
    SnapshotRecord rec;
    const char* want;
  } cases[] = {
      {ProcessSnapshot{}, R"({"processes":null})"},
      {NetworkSnapshot{}, R"({"listening":null,"outbound":null})"},
      {FilesystemSnapshot{}, R"({"files":null})"},
      {CronSnapshot{}, R"({"entries":null})"},
      {UsersSnapshot{}, R"({"accounts":null,"ssh_keys":{},"logins":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.rec), c.want);
}

// The initializers are positional, so they depend on the field order of ProcessInfo and stop
// before exited, which stays false and leaves no key. The first two processes have an empty
// parent_path and the third has one, which covers both forms.
ProcessSnapshot goldenProcess() {
  ProcessSnapshot s;
  s.processes.push_back(
      {1, "/usr/lib/systemd/systemd", "systemd", "/sbin/init splash", 0, "", 12 * 4096});
  s.processes.push_back(
      {812, "/usr/sbin/sshd", "sshd", "sshd: /usr/sbin/sshd -D <listener> & co", 1, "", 8192});
  s.processes.push_back({9001, "/usr/bin/bash", "bash", "-bash", 812, "/usr/sbin/sshd", 4096});
  return s;
}

// The records cover owned and unowned ports, both protocols, and a connection with every optional
// key next to one with none. The last initializer leaves out inbound, which defaults to false.
NetworkSnapshot goldenNetwork() {
  NetworkSnapshot s;
  s.listening.push_back({22, "0.0.0.0", 812, "sshd", "tcp"});
  s.listening.push_back({53, "127.0.0.53", 0, "", "tcp"});
  s.listening.push_back({22, "::", 812, "sshd", "tcp6"});
  s.outbound.push_back({22, "203.0.113.5", 50122, 9000, "sshd", true});
  s.outbound.push_back({41000, "2001:db8::1", 443, 0, ""});
  return s;
}

// The three times differ in how their zone is held: two hours ahead (7200 seconds), UTC, and five
// and a half hours behind (-19800 seconds). They also differ in their fraction: nine digits, a
// half second and none.
FilesystemSnapshot goldenFilesystem() {
  FilesystemSnapshot s;
  s.files.push_back({"/etc/passwd",
                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                     util::InZone(1717243509, 123456789, 7200, ""), 0});
  s.files.push_back({"/etc/systemd/system/sshd.service",
                     "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03",
                     util::InUTC(1717243509, 500000000), 6});
  s.files.push_back({"/etc/hosts",
                     "0000000000000000000000000000000000000000000000000000000000000000",
                     util::InZone(1717243509, 0, -5 * 3600 - 1800, ""), 42});
  return s;
}

// Entries with and without a user cover the optional key, for both cron lines and timers.
CronSnapshot goldenCron() {
  CronSnapshot s;
  s.entries.push_back({"cron", "17 * * * *", "cd / && run-parts --report /etc/cron.hourly", "root",
                       "/etc/crontab"});
  s.entries.push_back({"cron", "@reboot", "/usr/local/bin/start.sh", "", "/etc/cron.d/x"});
  s.entries.push_back(
      {"systemd_timer", "logrotate.timer", "logrotate.service", "", "logrotate.timer"});
  return s;
}

// Accounts are added to the map as root, alice, Zed, but the text must hold Zed, alice, root. The
// two keys of one account are in a vector, so they stay in the order given here.
UsersSnapshot goldenUsers() {
  UsersSnapshot s;
  s.accounts.push_back({"root", 0, 0, "/root", "/bin/bash"});
  s.accounts.push_back({"alice", 1000, 1000, "/home/alice", "/bin/zsh"});
  s.ssh_keys["root"] = {{"00112233445566778899aabbccddeeff", "ssh-ed25519", ""}};
  s.ssh_keys["alice"] = {{"ffeeddccbbaa99887766554433221100", "ssh-rsa", "alice@laptop"},
                         {"0123456789abcdef0123456789abcdef", "ssh-ed25519", "ci"}};
  s.ssh_keys["Zed"] = {{"abababababababababababababababab", "ssh-ed25519", "<ops>"}};
  s.logins.push_back({"alice", "198.51.100.7"});
  return s;
}

TEST(RecordsJsonTest, Goldens) {
  EXPECT_EQ(ToJson(goldenProcess()), readGolden("process.json"));
  EXPECT_EQ(ToJson(goldenNetwork()), readGolden("network.json"));
  EXPECT_EQ(ToJson(goldenFilesystem()), readGolden("filesystem.json"));
  EXPECT_EQ(ToJson(goldenCron()), readGolden("cron.json"));
  EXPECT_EQ(ToJson(goldenUsers()), readGolden("users.json"));
}

// Reading a golden text and writing it again gives the same text: every
// key the writer emits is read back into the right field.
TEST(RecordsJsonTest, GoldensRoundTrip) {
  // These lambdas capture nothing, so they convert to plain function pointers and records of
  // different types fit in one table. Each fixes both the parse function and the ToJson overload
  // for its file.
  struct {
    const char* file;
    std::string (*again)(std::string_view);
  } cases[] = {
      {"process.json", [](std::string_view t) { return ToJson(*ParseProcessSnapshot(t)); }},
      {"network.json", [](std::string_view t) { return ToJson(*ParseNetworkSnapshot(t)); }},
      {"filesystem.json", [](std::string_view t) { return ToJson(*ParseFilesystemSnapshot(t)); }},
      {"cron.json", [](std::string_view t) { return ToJson(*ParseCronSnapshot(t)); }},
      {"users.json", [](std::string_view t) { return ToJson(*ParseUsersSnapshot(t)); }},
  };
  for (const auto& c : cases) {
    std::string text = readGolden(c.file);
    EXPECT_EQ(c.again(text), text) << c.file;
  }
}

// The time must come back with its original offset and nanoseconds, not just as the same instant;
// otherwise writing it again would give different text.
TEST(RecordsJsonTest, ParseKeepsZoneOfModTime) {
  auto s = ParseFilesystemSnapshot(readGolden("filesystem.json"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(s->files.size(), 3u);
  EXPECT_EQ(s->files[0].mod_time.offset, 7200);
  EXPECT_EQ(s->files[0].mod_time.nsec, 123456789);
  EXPECT_TRUE(s->files[1].mod_time.utc);
  EXPECT_EQ(s->files[2].mod_time.offset, -5 * 3600 - 1800);
}

// A bare null for the whole document counts as an empty record, just like {}. Since null, [] and a
// missing key all read as an empty list, writing any of them again gives null.
TEST(RecordsJsonTest, ParseNullAndMissingGiveEmpty) {
  const char* texts[] = {R"({"processes":null})", R"({})", R"({"other":[1,2]})", "null",
                         R"({"processes":[]})"};
  for (const char* t : texts) {
    auto s = ParseProcessSnapshot(t);
    ASSERT_TRUE(s.has_value()) << t << ": " << s.error().message();
    EXPECT_TRUE(s->processes.empty()) << t;
  }
}

// A repeated key replaces the earlier value instead of adding to it. The list with pid 1 is
// dropped, so one process remains, and within it pid 8 wins over 7. A null ppid leaves the default
// 0.
TEST(RecordsJsonTest, ParseIgnoresUnknownAndKeepsLastDuplicate) {
  auto s = ParseProcessSnapshot(
      R"({"x":{"y":1},"processes":[{"pid":1}],)"
      R"("processes":[{"pid":7,"pid":8,"name":"a","extra":true,"ppid":null}]})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(s->processes.size(), 1u);
  EXPECT_EQ(s->processes[0].pid, 8);
  EXPECT_EQ(s->processes[0].name, "a");
  EXPECT_EQ(s->processes[0].ppid, 0);

  // The same holds for maps at both levels: the second ssh_keys object discards account "a"
  // completely, and inside it the second "b" list replaces the first, leaving the one key of type
  // "z".
  auto u = ParseUsersSnapshot(
      R"({"ssh_keys":{"a":[{"type":"x"}]},"ssh_keys":{"b":[{"type":"y"}],"b":[{"type":"z"}]}})");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  ASSERT_EQ(u->ssh_keys.size(), 1u);
  ASSERT_EQ(u->ssh_keys["b"].size(), 1u);
  EXPECT_EQ(u->ssh_keys["b"][0].type, "z");
}

// Numbers are not converted: "0" is a string, 1.5 is not whole, and 9223372036854775808 is one
// above the largest int64. An error deep inside a list or map fails the whole parse, as does text
// that breaks off.
TEST(RecordsJsonTest, ParseFailsOnWrongType) {
  struct {
    const char* text;
    // ParseUsersSnapshot is overloaded, and this pointer type is what selects the one-argument
    // form in the table below.
    Result<UsersSnapshot> (*parse)(std::string_view);
  } users_cases[] = {
      {R"({"accounts":{}})", ParseUsersSnapshot},
      {R"({"accounts":[{"uid":"0"}]})", ParseUsersSnapshot},
      {R"({"accounts":[{"uid":1.5}]})", ParseUsersSnapshot},
      {R"({"accounts":[{"uid":9223372036854775808}]})", ParseUsersSnapshot},
      {R"({"ssh_keys":[]})", ParseUsersSnapshot},
      {R"({"ssh_keys":{"a":{}}})", ParseUsersSnapshot},
      {R"({"logins":[5]})", ParseUsersSnapshot},
      {R"([])", ParseUsersSnapshot},
      {R"({"accounts":)", ParseUsersSnapshot},
  };
  for (const auto& c : users_cases) EXPECT_FALSE(c.parse(c.text).has_value()) << c.text;

  EXPECT_FALSE(ParseProcessSnapshot(R"({"processes":[{"pid":"1"}]})").has_value());
  EXPECT_FALSE(ParseNetworkSnapshot(R"({"listening":[{"port":true}]})").has_value());
  EXPECT_FALSE(ParseNetworkSnapshot(R"({"outbound":"x"})").has_value());
  // A bool accepts neither 1 nor "true"; only JSON true or false will do, or null and absence for
  // the default.
  EXPECT_FALSE(ParseNetworkSnapshot(R"({"outbound":[{"inbound":1}]})").has_value());
  EXPECT_FALSE(ParseNetworkSnapshot(R"({"outbound":[{"inbound":"true"}]})").has_value());
  EXPECT_FALSE(ParseFilesystemSnapshot(R"({"files":[{"mod_time":5}]})").has_value());
  EXPECT_FALSE(ParseFilesystemSnapshot(R"({"files":[{"mod_time":"yesterday"}]})").has_value());
  EXPECT_FALSE(ParseCronSnapshot(R"({"entries":[{"user":1}]})").has_value());

  // The message takes its record and key from the schema table, so renaming either there changes
  // this text.
  auto bad = ParseProcessSnapshot(R"({"processes":[{"pid":"1"}]})");
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into ProcessInfo.pid of type int64");
}

TEST(RecordsJsonTest, ExitedKeyOnlyForExecutablesThatEnded) {
  ProcessSnapshot s;
  s.processes.push_back({7, "/usr/bin/bash", "bash", "-bash", 1, "", 4096});
  // The initializer ends at rss_bytes, so exited is set separately on the next line. The entry has
  // a parent path but no memory figure, and "rss_bytes":0 must still be written.
  ProcessInfo gone{9, "/tmp/x", "x", "", 7, "/usr/bin/bash", 0};
  gone.exited = true;
  s.processes.push_back(gone);
  const std::string json = ToJson(s);
  EXPECT_EQ(json, R"({"processes":[{"pid":7,"binary_path":"/usr/bin/bash","name":"bash",)"
                  R"("cmdline":"-bash","ppid":1,"rss_bytes":4096},{"pid":9,"binary_path":"/tmp/x",)"
                  R"("name":"x","cmdline":"","ppid":7,"parent_path":"/usr/bin/bash",)"
                  R"("rss_bytes":0,"exited":true}]})");
  auto back = ParseProcessSnapshot(json);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->processes.size(), 2u);
  // The first process has no exited key in the text, so this checks that absence reads as false.
  EXPECT_FALSE(back->processes[0].exited);
  EXPECT_TRUE(back->processes[1].exited);
  EXPECT_EQ(ToJson(*back), json);
  EXPECT_EQ(ParseProcessSnapshot(R"({"processes":[{"exited":"yes"}]})").error().message(),
            "json: cannot unmarshal string into ProcessInfo.exited of type bool");
}

TEST(RecordsJsonTest, EscapingInStrings) {
  CronSnapshot s;
  s.entries.push_back({"cron", "* * * * *", "a<b>&c \"q\"\n\xe2\x80\xa8\xc3", "", "/x"});
  EXPECT_EQ(ToJson(s), R"({"entries":[{"type":"cron","schedule":"* * * * *","command":)"
                       R"("a\u003cb\u003e\u0026c \"q\"\n\u2028\ufffd","source":"/x"}]})");
}

}  // namespace
}  // namespace quorvik::collector

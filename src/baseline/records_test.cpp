/*
 * Pins the JSON text of the baseline records in both directions. The writing tests compare whole
 * strings from ToJson, so key order, escaping and the form of empty fields are fixed byte for
 * byte. The reading tests pass text to the Parse functions and check either the decoded fields or
 * the refusal. The round trips join the two by writing, reading and writing again. Each test
 * builds its own records, so their order does not matter.
 */
#include "baseline/records.h"

#include <gtest/gtest.h>

namespace quorvik::baseline {
namespace {

// Each field appears as {} even in a default-built record. The reader takes a missing key or null
// as empty too, so only this exact comparison would notice the writer changing form.
TEST(BaselineJsonTest, EmptyRecordsWriteObjectsNeverNull) {
  EXPECT_EQ(ToJson(ProcessBaseline{}), R"({"binary_paths":{},"parent_relationships":{}})");
  EXPECT_EQ(ToJson(NetworkBaseline{}),
            R"({"listening_ports":{},"outbound_ips":{},"inbound_ips":{}})");
  EXPECT_EQ(ToJson(FilesystemBaseline{}), R"({"files":{},"volatile_files":{}})");
  EXPECT_EQ(ToJson(CronBaseline{}), R"({"entries":{}})");
  EXPECT_EQ(ToJson(UsersBaseline{}), R"({"accounts":{},"ssh_keys":{},"login_sources":{}})");
}

TEST(BaselineJsonTest, ListeningPortsAreOrderedAsText) {
  NetworkBaseline b;
  // The ports are int64 keys in memory but are sorted by their decimal text when written. Numeric
  // order would be 22, 80, 443, 8080; as text 443 comes before 80 because '4' is below '8', and 80
  // comes before 8080 as its prefix.
  for (int64_t p : {8080, 22, 443, 80}) b.listening_ports[p] = true;
  b.outbound_ips["10.0.0.9"] = true;
  b.outbound_ips["10.0.0.10"] = true;
  b.inbound_ips["198.51.100.7"] = true;
  EXPECT_EQ(ToJson(b), R"({"listening_ports":{"22":true,"443":true,"80":true,"8080":true},)"
                       R"("outbound_ips":{"10.0.0.10":true,"10.0.0.9":true},)"
                       R"("inbound_ips":{"198.51.100.7":true}})");
}

TEST(BaselineJsonTest, KeysSortedByteWiseAndEscaped) {
  UsersBaseline b;
  b.accounts["zed"] = true;
  b.accounts["Zed"] = true;
  b.accounts["\xc3\xa9mile"] = true;  // above every ASCII byte
  b.ssh_keys["root"]["ab"] = true;
  b.ssh_keys["alice"];  // a user with an empty set stays an empty object
  b.login_sources["bob"]["<10.0.0.1>"] = true;
  EXPECT_EQ(ToJson(b),
            "{\"accounts\":{\"Zed\":true,\"zed\":true,\"\xc3\xa9mile\":true},"
            R"("ssh_keys":{"alice":{},"root":{"ab":true}},)"
            R"("login_sources":{"bob":{"\u003c10.0.0.1\u003e":true}}})");
}

TEST(BaselineJsonTest, ProcessAndFilesystemForms) {
  ProcessBaseline p;
  p.binary_paths["/usr/bin/bash"] = true;
  p.parent_relationships["/usr/bin/bash"]["/usr/sbin/sshd"] = true;
  // Inserted after sshd but expected before it, since the inner sets are sorted like the outer
  // map.
  p.parent_relationships["/usr/bin/bash"]["/usr/bin/bash"] = true;
  EXPECT_EQ(ToJson(p), R"({"binary_paths":{"/usr/bin/bash":true},"parent_relationships":)"
                       R"({"/usr/bin/bash":{"/usr/bin/bash":true,"/usr/sbin/sshd":true}}})");
  FilesystemBaseline f;
  // Unlike the sets, files maps each path to a text, so its values are strings rather than true.
  f.files["/etc/passwd"] = "aa";
  f.files["/etc/hosts"] = "bb";
  f.volatile_files["/etc/hosts"] = true;
  EXPECT_EQ(ToJson(f), R"({"files":{"/etc/hosts":"bb","/etc/passwd":"aa"},)"
                       R"("volatile_files":{"/etc/hosts":true}})");
}

TEST(BaselineJsonTest, CronEntryKeyJoinsTypeScheduleCommand) {
  // Only the first three fields enter the key. The same job under another user or from another
  // source file therefore yields the same key.
  collector::CronEntry cron{"cron", "0 3 * * *", "/usr/local/bin/backup.sh", "root",
                            "/etc/crontab"};
  EXPECT_EQ(cronEntryKey(cron), "cron|0 3 * * *|/usr/local/bin/backup.sh");
  collector::CronEntry timer{"systemd_timer", "logrotate.timer", "logrotate.service", "",
                             "logrotate.timer"};
  EXPECT_EQ(cronEntryKey(timer), "systemd_timer|logrotate.timer|logrotate.service");
}

TEST(BaselineJsonTest, RecordsReadBackWhatWasWritten) {
  UsersBaseline u;
  u.accounts["root"] = true;
  u.ssh_keys["root"]["0123"] = true;
  u.login_sources["root"]["10.0.0.1"] = true;
  auto back = ParseUsersBaseline(ToJson(u));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the texts covers all three fields at once, and relies on the writer giving one fixed
  // order.
  EXPECT_EQ(ToJson(*back), ToJson(u));

  NetworkBaseline n;
  n.listening_ports[22] = true;
  n.listening_ports[8080] = true;
  n.outbound_ips["10.0.0.1"] = true;
  n.inbound_ips["198.51.100.7"] = true;
  auto nb = ParseNetworkBaseline(ToJson(n));
  ASSERT_TRUE(nb.has_value()) << nb.error().message();
  // Compared as a map too, because port keys go from int64 to text and back.
  EXPECT_EQ(nb->listening_ports, n.listening_ports);
  EXPECT_EQ(ToJson(*nb), ToJson(n));
}

// A baseline learned before inbound connections were told apart has no
// "inbound_ips": it reads as empty, and its outbound addresses stay.
TEST(BaselineJsonTest, OldNetworkBaselineWithoutInboundAddresses) {
  auto old = ParseNetworkBaseline(
      R"({"listening_ports":{"22":true},"outbound_ips":{"203.0.113.5":true}})");
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_TRUE(old->inbound_ips.empty());
  EXPECT_TRUE(Holds(old->outbound_ips, "203.0.113.5"));
  // A missing key is accepted, but a present one must be an object: a list of addresses fails the
  // whole decode.
  EXPECT_FALSE(ParseNetworkBaseline(R"({"inbound_ips":["10.0.0.1"]})").has_value());
}

TEST(BaselineJsonTest, ReadingRules) {
  // Missing keys and null leave fields empty; unknown keys are ignored.
  auto p = ParseProcessBaseline(R"({"binary_paths":null,"extra":[1,2]})");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->binary_paths.empty());
  EXPECT_TRUE(p->parent_relationships.empty());
  // Only a true entry is a member.
  auto c = ParseCronBaseline(R"({"entries":{"a":true,"b":false}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(Holds(c->entries, "a"));
  EXPECT_FALSE(Holds(c->entries, "b"));
  // Holds answers false both for a key stored as false and for one that is absent.
  EXPECT_FALSE(Holds(c->entries, "c"));
  // Signed decimal keys are ports; anything else fails the decode.
  auto n = ParseNetworkBaseline(R"({"listening_ports":{"+22":true,"-1":true}})");
  ASSERT_TRUE(n.has_value());
  // "+22" is read as 22 and "-1" stays a separate key, hence two entries.
  EXPECT_EQ(n->listening_ports.size(), 2u);
  EXPECT_TRUE(n->listening_ports.at(22));
}

TEST(BaselineJsonTest, WrongTypesFailTheDecode) {
  struct Case {
    const char* json;
    // Lambdas without captures convert to this plain function pointer, so one table can drive
    // different Parse functions.
    bool (*decodes)(const char*);
  };
  auto proc = [](const char* j) { return ParseProcessBaseline(j).has_value(); };
  auto net = [](const char* j) { return ParseNetworkBaseline(j).has_value(); };
  auto fs = [](const char* j) { return ParseFilesystemBaseline(j).has_value(); };
  auto users = [](const char* j) { return ParseUsersBaseline(j).has_value(); };
  // Covers a wrong container, a wrong value type, keys that are not whole int64 numbers (20 nines
  // exceed the largest int64, which has 19 digits), a top-level array, an unclosed object and
  // empty input.
  const Case cases[] = {
      {R"({"binary_paths":["/bin/sh"]})", proc},
      {R"({"binary_paths":{"/bin/sh":1}})", proc},
      {R"({"parent_relationships":{"/bin/sh":true}})", proc},
      {R"({"listening_ports":{"ssh":true}})", net},
      {R"({"listening_ports":{"22.0":true}})", net},
      {R"({"listening_ports":{"":true}})", net},
      {R"({"listening_ports":{"99999999999999999999":true}})", net},
      {R"({"listening_ports":{"+-2":true}})", net},
      {R"({"files":{"/etc/hosts":true}})", fs},
      {R"({"ssh_keys":{"root":["ab"]}})", users},
      {R"([])", proc},
      {R"({"binary_paths":{})", proc},
      {"", proc},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decodes(c.json)) << c.json;
  auto err = ParseNetworkBaseline(R"({"listening_ports":{"ssh":true}})");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().code(), ErrorCode::kParse);
  // The message names the offending key, the record field and the expected type, so a bad stored
  // key can be found from the error alone.
  EXPECT_EQ(
      err.error().message(),
      R"(json: cannot unmarshal key "ssh" into NetworkBaseline.listening_ports of type int64)");
}

}  // namespace
}  // namespace quorvik::baseline

/*
 * Checks the collectors' rules as plain functions from a baseline text and a snapshot text to a
 * list of candidates, with no store involved. Tables of cases go through runCases, which compares
 * collector, type, severity, summary and the exact details text, in order. Rules that take options
 * are wrapped in a two-text function so that they fit the same tables. The last test covers texts
 * that do not decode.
 */
#include "detector/rules.h"

#include <gtest/gtest.h>

#include "baseline/records.h"
#include "collector/records.h"
#include "detector/cron_rules.h"
#include "detector/filesystem_rules.h"
#include "detector/network_rules.h"
#include "detector/process_rules.h"
#include "detector/users_rules.h"

namespace quorvik::detector {
namespace {

// True for 36 lower-case characters in the 8-4-4-4-12 form with the version
// 4 and variant bits set.
bool isUUIDv4(const std::string& s) {
  // Checked first, so the fixed positions read below are within the text.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a dash in the wrong place and for another character where a dash belongs.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Index 14 starts the third group (8+1+4+1) and index 19 the fourth (14+4+1). The variant bits
  // are binary 10 at the top of that digit, which leaves 8, 9, a and b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// What a case expects of one anomaly. The id and the detection time differ from run to run, so
// runCases checks them by form and by range instead.
struct Want {
  std::string type;
  std::string severity;
  std::string summary;
  std::string details;
};

// One row of a table. An empty `want` says that the rule must stay quiet.
struct Case {
  const char* name;
  const char* baseline;
  const char* snapshot;
  std::vector<Want> want;
};

using RuleFn = Result<Candidates> (*)(std::string_view, std::string_view);

// Applies the rule to each row and compares the results by position, so a table also fixes the
// order in which a rule reports. A failed ASSERT_ leaves this function and skips the rows after
// it, while a failed EXPECT_ goes on to the next field.
void runCases(RuleFn rule, std::string_view collector, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rule(c.baseline, c.snapshot);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Must stop here on a mismatch, because the loop below indexes the result by the expected
    // count.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& a = (*got)[i];
      EXPECT_EQ(a.collector, collector);
      EXPECT_EQ(a.type, c.want[i].type);
      EXPECT_EQ(a.severity, c.want[i].severity);
      EXPECT_EQ(a.summary, c.want[i].summary);
      // Compared as text, so key order, escaping and number format are all part of what the rules
      // promise.
      EXPECT_EQ(a.details, c.want[i].details);
      EXPECT_TRUE(isUUIDv4(a.id)) << a.id;
      EXPECT_FALSE(a.synced);
      // The absolute difference allows for a slow run, yet still catches a time that was never set
      // or was taken from the snapshot.
      EXPECT_LT(std::abs(util::Sub(util::Now(), a.detected_at)), 5 * util::kSecond);
    }
  }
}

// "/usr/bin/off" is present with the value false, to show that the value counts and not just the
// key. The parent relationships are there to show that the rule takes no notice of them.
constexpr const char* kProcBaseline =
    R"({"binary_paths":{"/usr/sbin/sshd":true,"/usr/bin/bash":true,"/usr/bin/off":false},)"
    R"("parent_relationships":{"/usr/bin/bash":{"/usr/sbin/sshd":true}}})";

// The path alone decides. Bash under tmux is quiet although that parent was not learned, and two
// processes running /tmp/x give one anomaly with the pid, command line and parent of the first. An
// empty path is skipped, since it names no executable. "/usr/bin/off" is reported because its
// learned value is false.
TEST(ProcessRuleTest, Cases) {
  runCases(
      &detectProcessAnomalies, "process",
      {
          {"all known",
           kProcBaseline,
           R"({"processes":[{"pid":1,"binary_path":"/usr/sbin/sshd","name":"sshd","cmdline":"sshd","ppid":0,"rss_bytes":1},)"
           R"({"pid":2,"binary_path":"/usr/bin/bash","name":"bash","cmdline":"-bash","ppid":1,"parent_path":"/usr/sbin/sshd","rss_bytes":1}]})",
           {}},
          {"first in snapshot wins",
           kProcBaseline,
           R"({"processes":[{"pid":7,"binary_path":"/tmp/x","name":"x","cmdline":"x -a","ppid":2,"parent_path":"/usr/bin/bash","rss_bytes":1},)"
           R"({"pid":8,"binary_path":"/tmp/x","name":"x","cmdline":"x -b","ppid":1,"parent_path":"/usr/sbin/sshd","rss_bytes":1}]})",
           {{"new_process", "medium", "New process: /tmp/x",
             R"({"binary_path":"/tmp/x","cmdline":"x -a","parent_path":"/usr/bin/bash","pid":7})"}}},
          {"empty path never reported",
           kProcBaseline,
           R"({"processes":[{"pid":3,"binary_path":"","name":"","cmdline":"","ppid":2,"rss_bytes":0}]})",
           {}},
          {"known path under an unknown parent",
           kProcBaseline,
           R"({"processes":[{"pid":4,"binary_path":"/usr/bin/bash","name":"bash","cmdline":"bash","ppid":9,"parent_path":"/usr/bin/tmux","rss_bytes":1}]})",
           {}},
          {"no parent path, false entry is not known",
           kProcBaseline,
           R"({"processes":[{"pid":42,"binary_path":"/usr/bin/off","name":"off","cmdline":"","ppid":0,"rss_bytes":1}]})",
           {{"new_process", "medium", "New process: /usr/bin/off",
             R"({"binary_path":"/usr/bin/off","cmdline":"","parent_path":"","pid":42})"}}},
          {"text escaped in details",
           R"({})",
           R"({"processes":[{"pid":5,"binary_path":"/opt/a<b>&c","name":"a","cmdline":"a \"q\"","ppid":1,"rss_bytes":1}]})",
           {{"new_process", "medium", "New process: /opt/a<b>&c",
             R"({"binary_path":"/opt/a\u003cb\u003e\u0026c","cmdline":"a \"q\"","parent_path":"","pid":5})"}}},
      });
}

// Ports are keys of a JSON object and therefore texts, but they must read as numbers: the error
// test at the end shows a key "ssh" being refused.
constexpr const char* kNetBaseline =
    R"({"listening_ports":{"22":true,"443":true},"outbound_ips":{"10.0.0.1":true}})";

TEST(NetworkRuleTest, Cases) {
  runCases(
      &detectNetworkAnomalies, "network",
      {
          {"tcp and tcp6 of one port give one anomaly",
           kNetBaseline,
           R"({"listening":[{"port":8080,"address":"0.0.0.0","pid":10,"process":"web","protocol":"tcp"},)"
           R"({"port":8080,"address":"::","pid":11,"process":"web6","protocol":"tcp6"}],"outbound":null})",
           {{"new_listening_port", "high", "New listening port: 8080 (web)",
             R"({"address":"0.0.0.0","pid":10,"port":8080,"process":"web"})"}}},
          {"known port on another address",
           kNetBaseline,
           R"({"listening":[{"port":22,"address":"10.1.1.1","pid":3,"process":"other","protocol":"tcp"}],"outbound":null})",
           {}},
          {"owner not found",
           kNetBaseline,
           R"({"listening":[{"port":9000,"address":"0.0.0.0","protocol":"tcp"}],"outbound":null})",
           {{"new_listening_port", "high", "New listening port: 9000 ()",
             R"({"address":"0.0.0.0","pid":0,"port":9000,"process":""})"}}},
          {"one new address many connections, known address new port",
           kNetBaseline,
           R"({"listening":null,"outbound":[{"local_port":5000,"remote_ip":"10.0.0.1","remote_port":8443,"pid":1,"process":"a"},)"
           R"({"local_port":5001,"remote_ip":"10.9.9.9","remote_port":443,"pid":2,"process":"curl"},)"
           R"({"local_port":5002,"remote_ip":"10.9.9.9","remote_port":80,"pid":3,"process":"wget"}]})",
           {{"new_outbound_dest", "medium", "New outbound destination: 10.9.9.9:443 (curl)",
             R"({"pid":2,"process":"curl","remote_ip":"10.9.9.9","remote_port":443})"}}},
          {"ipv6 unbracketed, ports before destinations",
           kNetBaseline,
           R"({"outbound":[{"local_port":1,"remote_ip":"2001:db8::1","remote_port":443}],)"
           R"("listening":[{"port":25,"address":"::","pid":7,"process":"smtpd","protocol":"tcp6"}]})",
           {{"new_listening_port", "high", "New listening port: 25 (smtpd)",
             R"({"address":"::","pid":7,"port":25,"process":"smtpd"})"},
            {"new_outbound_dest", "medium", "New outbound destination: 2001:db8::1:443 ()",
             R"({"pid":0,"process":"","remote_ip":"2001:db8::1","remote_port":443})"}}},
      });
}

constexpr const char* kInboundBaseline =
    R"({"listening_ports":{"22":true,"5432":true},"outbound_ips":{"10.0.0.1":true},)"
    R"("inbound_ips":{"10.0.0.20":true,"10.0.0.21":false}})";

// Clients of the host's own services connect in; they are not destinations.
constexpr const char* kInboundSnapshot =
    R"({"listening":[{"port":5432,"address":"0.0.0.0","pid":7,"process":"postgres","protocol":"tcp"}],)"
    R"("outbound":[{"local_port":5432,"remote_ip":"10.0.0.20","remote_port":40001,"pid":7,"process":"postgres","inbound":true},)"
    R"({"local_port":5432,"remote_ip":"10.0.0.99","remote_port":40002,"pid":8,"process":"postgres","inbound":true},)"
    R"({"local_port":22,"remote_ip":"10.0.0.99","remote_port":40003,"pid":9,"process":"sshd","inbound":true},)"
    R"({"local_port":22,"remote_ip":"10.0.0.21","remote_port":40004,"process":"sshd","inbound":true},)"
    R"({"local_port":41000,"remote_ip":"10.0.0.99","remote_port":443,"pid":10,"process":"curl","inbound":false},)"
    R"({"local_port":41001,"remote_ip":"10.0.0.20","remote_port":8443,"pid":10,"process":"curl"}]})";

TEST(NetworkRuleTest, InboundConnectionsAreNotOutboundDestinations) {
  runCases(
      &detectNetworkAnomalies, "network",
      {
          {"by default only the connections the host opened are compared",
           kInboundBaseline,
           kInboundSnapshot,
           {{"new_outbound_dest", "medium", "New outbound destination: 10.0.0.99:443 (curl)",
             R"({"pid":10,"process":"curl","remote_ip":"10.0.0.99","remote_port":443})"},
            {"new_outbound_dest", "medium", "New outbound destination: 10.0.0.20:8443 (curl)",
             R"({"pid":10,"process":"curl","remote_ip":"10.0.0.20","remote_port":8443})"}}},
          {"a flood of new clients is quiet",
           R"({"listening_ports":{"22":true}})",
           R"({"outbound":[{"local_port":22,"remote_ip":"203.0.113.1","remote_port":1,"inbound":true},)"
           R"({"local_port":22,"remote_ip":"203.0.113.2","remote_port":2,"inbound":true}]})",
           {}},
          {"an old snapshot without the key counts every connection as opened here",
           R"({"listening_ports":{"22":true}})",
           R"({"outbound":[{"local_port":22,"remote_ip":"203.0.113.1","remote_port":1,"pid":3,"process":"sshd"}]})",
           {{"new_outbound_dest", "medium", "New outbound destination: 203.0.113.1:1 (sshd)",
             R"({"pid":3,"process":"sshd","remote_ip":"203.0.113.1","remote_port":1})"}}},
      });
}

TEST(NetworkRuleTest, InboundSourcesWhenSwitchedOn) {
  // A lambda converts to a plain function pointer only if it captures nothing, so the options are
  // built inside it.
  constexpr RuleFn kOn = [](std::string_view b, std::string_view s) {
    Options o;
    o.report_inbound_sources = true;
    return detectNetworkAnomalies(b, s, o);
  };
  runCases(
      kOn, "network",
      {
          {"destinations first, then each new client once",
           kInboundBaseline,
           kInboundSnapshot,
           {{"new_outbound_dest", "medium", "New outbound destination: 10.0.0.99:443 (curl)",
             R"({"pid":10,"process":"curl","remote_ip":"10.0.0.99","remote_port":443})"},
            {"new_outbound_dest", "medium", "New outbound destination: 10.0.0.20:8443 (curl)",
             R"({"pid":10,"process":"curl","remote_ip":"10.0.0.20","remote_port":8443})"},
            {"new_inbound_source", "medium",
             "New inbound source: 10.0.0.99 -> port 5432 (postgres)",
             R"({"local_port":5432,"pid":8,"process":"postgres","remote_ip":"10.0.0.99"})"},
            {"new_inbound_source", "medium", "New inbound source: 10.0.0.21 -> port 22 (sshd)",
             R"({"local_port":22,"pid":0,"process":"sshd","remote_ip":"10.0.0.21"})"}}},
          {"a baseline without inbound addresses knows no client; a past client in its "
           "outbound addresses stays quiet as a destination",
           R"({"listening_ports":{"22":true},"outbound_ips":{"203.0.113.1":true}})",
           R"({"outbound":[{"local_port":22,"remote_ip":"203.0.113.1","remote_port":1,"pid":3,"process":"sshd","inbound":true},)"
           R"({"local_port":41000,"remote_ip":"203.0.113.1","remote_port":443,"pid":4,"process":"curl"}]})",
           {{"new_inbound_source", "medium", "New inbound source: 203.0.113.1 -> port 22 (sshd)",
             R"({"local_port":22,"pid":3,"process":"sshd","remote_ip":"203.0.113.1"})"}}},
          {"an IPv6 client",
           R"({"listening_ports":{"443":true}})",
           R"({"outbound":[{"local_port":443,"remote_ip":"2001:db8::7","remote_port":5,"pid":1,"process":"nginx","inbound":true}]})",
           {{"new_inbound_source", "medium", "New inbound source: 2001:db8::7 -> port 443 (nginx)",
             R"({"local_port":443,"pid":1,"process":"nginx","remote_ip":"2001:db8::7"})"}}},
      });
}

// /etc/resolv.conf has a learned hash and is also marked volatile, so a differing hash alone must
// not make it an anomaly.
constexpr const char* kFsBaseline =
    R"({"files":{"/etc/passwd":"aaa","/etc/hosts":"bbb","/etc/resolv.conf":"ccc"},)"
    R"("volatile_files":{"/etc/resolv.conf":true}})";

// The hash alone decides whether a known file changed: /etc/passwd with a new time and size but
// the hash "aaa" is quiet. Files missing from the snapshot are not reported. Unlike processes,
// repeated entries are not merged, so a file listed twice gives two equal anomalies. New and
// changed files come out mixed, in snapshot order.
TEST(FilesystemRuleTest, Cases) {
  // Times are decoded and written again, so their text can change: ".250+01:00" comes out as
  // ".25+01:00". The zone offset is kept and not turned into UTC. An empty file is reported like
  // any other, with size 0. Details of a new file have no "baseline_sha256", as there is no
  // learned hash to show.
  runCases(
      &detectFilesystemAnomalies, "filesystem",
      {
          {"same hash, new mod time and size",
           kFsBaseline,
           R"({"files":[{"path":"/etc/passwd","sha256":"aaa","mod_time":"2026-03-02T10:00:00Z","size":99}]})",
           {}},
          {"volatile file changed again",
           kFsBaseline,
           R"({"files":[{"path":"/etc/resolv.conf","sha256":"zzz","mod_time":"2026-03-02T10:00:00Z","size":1}]})",
           {}},
          {"removed files are not reported",
           kFsBaseline,
           R"({"files":[{"path":"/etc/hosts","sha256":"bbb","mod_time":"2026-03-02T10:00:00Z","size":1}]})",
           {}},
          {"new file in a watched directory, listed twice",
           kFsBaseline,
           R"({"files":[{"path":"/etc/systemd/system/evil.service","sha256":"eee","mod_time":"2026-03-02T10:00:00.5+01:00","size":42},)"
           R"({"path":"/etc/systemd/system/evil.service","sha256":"eee","mod_time":"2026-03-02T10:00:00.5+01:00","size":42}]})",
           {{"new_file", "high", "New file: /etc/systemd/system/evil.service",
             R"({"current_mod_time":"2026-03-02T10:00:00.5+01:00","current_sha256":"eee","current_size":42,"path":"/etc/systemd/system/evil.service"})"},
            {"new_file", "high", "New file: /etc/systemd/system/evil.service",
             R"({"current_mod_time":"2026-03-02T10:00:00.5+01:00","current_sha256":"eee","current_size":42,"path":"/etc/systemd/system/evil.service"})"}}},
          {"watched file absent while learning, then created; empty file",
           R"({"files":{},"volatile_files":{}})",
           R"({"files":[{"path":"/etc/ld.so.preload","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","mod_time":"2026-03-02T10:00:00Z","size":0}]})",
           {{"new_file", "high", "New file: /etc/ld.so.preload",
             R"({"current_mod_time":"2026-03-02T10:00:00Z","current_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","current_size":0,"path":"/etc/ld.so.preload"})"}}},
          {"new and changed files in snapshot order",
           kFsBaseline,
           R"({"files":[{"path":"/etc/pam.d/x","sha256":"fff","mod_time":"2026-03-02T10:00:00Z","size":3},)"
           R"({"path":"/etc/passwd","sha256":"abc","mod_time":"2026-03-02T10:00:00Z","size":9}]})",
           {{"new_file", "high", "New file: /etc/pam.d/x",
             R"({"current_mod_time":"2026-03-02T10:00:00Z","current_sha256":"fff","current_size":3,"path":"/etc/pam.d/x"})"},
            {"config_changed", "high", "Config changed: /etc/passwd",
             R"({"baseline_sha256":"aaa","current_mod_time":"2026-03-02T10:00:00Z","current_sha256":"abc","current_size":9,"path":"/etc/passwd"})"}}},
          {"changed file keeps its zone, listed twice",
           kFsBaseline,
           R"({"files":[{"path":"/etc/hosts","sha256":"ddd","mod_time":"2026-03-01T15:05:09.250+01:00","size":120},)"
           R"({"path":"/etc/hosts","sha256":"ddd","mod_time":"2026-03-01T15:05:09.250+01:00","size":120}]})",
           {{"config_changed", "high", "Config changed: /etc/hosts",
             R"({"baseline_sha256":"bbb","current_mod_time":"2026-03-01T15:05:09.25+01:00","current_sha256":"ddd","current_size":120,"path":"/etc/hosts"})"},
            {"config_changed", "high", "Config changed: /etc/hosts",
             R"({"baseline_sha256":"bbb","current_mod_time":"2026-03-01T15:05:09.25+01:00","current_sha256":"ddd","current_size":120,"path":"/etc/hosts"})"}}},
      });
}

// With new files switched off, the unknown service file is passed over, but the loop must go on to
// later entries: /etc/hosts, listed after it, still gives its change.
TEST(FilesystemRuleTest, NewFilesSwitchedOff) {
  runCases(
      [](std::string_view b, std::string_view s) {
        // The options are built inside the lambda, since it has to convert to the two-text
        // function type that runCases takes.
        Options o;
        o.report_new_files = false;
        return detectFilesystemAnomalies(b, s, o);
      },
      "filesystem",
      {
          {"new file not reported, a change still is",
           kFsBaseline,
           R"({"files":[{"path":"/etc/systemd/system/evil.service","sha256":"eee","mod_time":"2026-03-02T10:00:00Z","size":42},)"
           R"({"path":"/etc/hosts","sha256":"bbc","mod_time":"2026-03-02T10:00:00Z","size":5}]})",
           {{"config_changed", "high", "Config changed: /etc/hosts",
             R"({"baseline_sha256":"bbb","current_mod_time":"2026-03-02T10:00:00Z","current_sha256":"bbc","current_size":5,"path":"/etc/hosts"})"}}},
      });
}

// The key joins type, schedule and command with "|". User and source are not part of it.
constexpr const char* kCronBaseline =
    R"({"entries":{"cron|0 3 * * *|/usr/local/bin/backup.sh":true}})";

// The backup job is quiet for user bob and from another file, because the key stays the same.
// Moving it from 3 to 4 o'clock changes the key to "cron|0 4 * * *|/usr/local/bin/backup.sh", so
// it is reported as a new job. A missing user appears in the details as empty text.
TEST(CronRuleTest, Cases) {
  // The summary carries the entry's type, so a timer reads "New systemd_timer job: ". With no
  // command the text ends in that blank, which the expected value must keep.
  runCases(
      &detectCronAnomalies, "cron",
      {
          {"moved file, other user",
           kCronBaseline,
           R"({"entries":[{"type":"cron","schedule":"0 3 * * *","command":"/usr/local/bin/backup.sh","user":"bob","source":"/var/spool/cron/crontabs/bob"}]})",
           {}},
          {"schedule changed, user empty",
           kCronBaseline,
           R"({"entries":[{"type":"cron","schedule":"0 4 * * *","command":"/usr/local/bin/backup.sh","source":"/etc/crontab"}]})",
           {{"new_cron_job", "high", "New cron job: /usr/local/bin/backup.sh",
             R"({"command":"/usr/local/bin/backup.sh","schedule":"0 4 * * *","source":"/etc/crontab","type":"cron","user":""})"}}},
          {"timer without activated unit",
           kCronBaseline,
           R"({"entries":[{"type":"systemd_timer","schedule":"x.timer","command":"","source":"x.timer"}]})",
           {{"new_cron_job", "high", "New systemd_timer job: ",
             R"({"command":"","schedule":"x.timer","source":"x.timer","type":"systemd_timer","user":""})"}}},
      });
}

constexpr const char* kUsersBaseline =
    R"({"accounts":{"root":true,"alice":true},)"
    R"("ssh_keys":{"alice":{"0123456789abcdef0123456789abcdef":true}},)"
    R"("login_sources":{"alice":{"10.0.0.1":true},"root":{"10.0.0.2":true}}})";

TEST(UsersRuleTest, Cases) {
  // Accounts come first, then keys, then logins, although the snapshot lists them the other way
  // round. The summary shows the first 16 characters of a fingerprint, so 32 characters are cut to
  // "ffffeeeeddddcccc" while "abc" stays whole; the details keep the full text. A missing comment
  // becomes empty text.
  runCases(
      &detectUsersAnomalies, "users",
      {
          {"nothing new, removals ignored",
           kUsersBaseline,
           R"({"accounts":[{"username":"alice","uid":1000,"gid":1000,"home":"/home/alice","shell":"/bin/bash"}],)"
           R"("ssh_keys":{"alice":[{"fingerprint":"0123456789abcdef0123456789abcdef","type":"ssh-ed25519"}]},)"
           R"("logins":[{"username":"alice","source_ip":"10.0.0.1"}]})",
           {}},
          {"new account with keys, login from another user's address",
           kUsersBaseline,
           R"({"logins":[{"username":"alice","source_ip":"10.0.0.2"}],)"
           R"("ssh_keys":{"mallory":[{"fingerprint":"ffffeeeeddddccccbbbbaaaa99998888","type":"ssh-rsa","comment":"m@x"},)"
           R"({"fingerprint":"abc","type":"ssh-ed25519"}],)"
           R"("root":[{"fingerprint":"0123456789abcdef0123456789abcdef","type":"ssh-ed25519","comment":"a@b"}]},)"
           R"("accounts":[{"username":"mallory","uid":0,"gid":0,"home":"/home/m","shell":"/bin/sh"}]})",
           {{"new_user", "critical", "New user account: mallory (uid=0)",
             R"({"home":"/home/m","shell":"/bin/sh","uid":0,"username":"mallory"})"},
            {"new_ssh_key", "critical", "New SSH key for mallory: ssh-rsa ffffeeeeddddcccc",
             R"({"comment":"m@x","fingerprint":"ffffeeeeddddccccbbbbaaaa99998888","key_type":"ssh-rsa","username":"mallory"})"},
            {"new_ssh_key", "critical", "New SSH key for mallory: ssh-ed25519 abc",
             R"({"comment":"","fingerprint":"abc","key_type":"ssh-ed25519","username":"mallory"})"},
            {"new_ssh_key", "critical", "New SSH key for root: ssh-ed25519 0123456789abcdef",
             R"({"comment":"a@b","fingerprint":"0123456789abcdef0123456789abcdef","key_type":"ssh-ed25519","username":"root"})"},
            {"new_login_source", "medium", "New login source for alice: 10.0.0.2",
             R"({"source_ip":"10.0.0.2","username":"alice"})"}}},
      });
}

// Each expected status comes from calling the same decoder directly on the broken text. The rule
// must hand that error back without a prefix, unlike the package fold, which puts "decode
// baseline" in front.
TEST(RulesTest, UndecodableTextReturnsTheDecodersError) {
  struct ErrCase {
    const char* name;
    RuleFn rule;
    const char* baseline;
    const char* snapshot;
    Status want;
  };
  // Each row breaks one text and leaves the other as an empty object. The rows with a broken
  // snapshot thus also show that an empty baseline decodes, because otherwise the baseline's error
  // would come back first.
  const ErrCase cases[] = {
      {"process baseline", &detectProcessAnomalies, R"({"binary_paths":[]})", "{}",
       baseline::ParseProcessBaseline(R"({"binary_paths":[]})").status()},
      {"process snapshot", &detectProcessAnomalies, "{}", R"({"processes":[{"pid":"1"}]})",
       collector::ParseProcessSnapshot(R"({"processes":[{"pid":"1"}]})").status()},
      {"network port key", &detectNetworkAnomalies, R"({"listening_ports":{"ssh":true}})", "{}",
       baseline::ParseNetworkBaseline(R"({"listening_ports":{"ssh":true}})").status()},
      {"network snapshot", &detectNetworkAnomalies, "{}", "not json",
       collector::ParseNetworkSnapshot("not json").status()},
      {"filesystem snapshot time", &detectFilesystemAnomalies, "{}",
       R"({"files":[{"path":"/a","mod_time":"yesterday"}]})",
       collector::ParseFilesystemSnapshot(R"({"files":[{"path":"/a","mod_time":"yesterday"}]})")
           .status()},
      {"cron baseline", &detectCronAnomalies, R"({"entries":{"k":"yes"}})", "{}",
       baseline::ParseCronBaseline(R"({"entries":{"k":"yes"}})").status()},
      {"users snapshot", &detectUsersAnomalies, "{}", R"({"ssh_keys":[]})",
       collector::ParseUsersSnapshot(R"({"ssh_keys":[]})").status()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that the decoder really refuses the text; without this, a row could compare
    // against a success status.
    ASSERT_FALSE(c.want.ok());
    auto got = c.rule(c.baseline, c.snapshot);
    // Must stop here, because the lines below read the error, which exists only when there is no
    // value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want.message());
    // The code is compared as well, so an error rebuilt from the message alone, with another code,
    // would not pass.
    EXPECT_EQ(got.error().code(), c.want.code());
  }
}

}  // namespace
}  // namespace quorvik::detector

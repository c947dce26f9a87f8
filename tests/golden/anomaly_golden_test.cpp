// Every text an anomaly becomes: the details object, the store's JSON and
// its stored row, `anomalies list --json` (and the other --json documents),
// the cloud stream's messages, the agent's log line in both forms, and the
// candidates each rule builds.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/cycle.h"
#include "cli/json_output.h"
#include "cloud/protocol.h"
#include "collector/records.h"
#include "detector/anomaly.h"
#include "detector/rules.h"
#include "golden/golden.h"
#include "storage/sqlite.h"
#include "storage/store_test_support.h"
#include "testutil/testutil.h"
#include "util/log.h"
#include "util/timeutil.h"

namespace quorvik {
namespace {

using golden::ExpectGolden;

// 2026-01-01T00:00:00Z
constexpr int64_t kT0 = 1767225600;

// Every detail value kind, with texts that need escaping.
detector::Details everyKind() {
  return {
      {"binary_path", std::string("/tmp/x \"q\"\\\n\x01\u00e9<&>")},
      {"pid", int64_t{-42}},
      {"port", int64_t{4444}},
      {"mod_time", util::InZone(kT0, 120000000, 2 * 3600, "EET")},
      {"seen_at", util::InUTC(kT0, 0)},
      {"verified", true},
      {"inbound", false},
      {"", std::string()},
  };
}

// One object is filled, pushed as a copy and then changed for the next row, so a field that is not
// set again keeps its last value. The ids count up in their last digit, which fixes the order when
// rows are sorted by id. The details take four forms: empty text, a full object, the text null and
// an empty object.
std::vector<storage::Anomaly> anomalies() {
  std::vector<storage::Anomaly> out;
  storage::Anomaly a;
  a.id = "00000000-0000-4000-8000-000000000001";
  a.collector = "process";
  a.type = "new_process";
  a.severity = "medium";
  a.summary = "New process: /tmp/x";
  a.details = "";  // no details: written as null
  a.detected_at = util::InUTC(kT0, 0);
  out.push_back(a);

  a.id = "00000000-0000-4000-8000-000000000002";
  a.collector = "network";
  a.type = "new_listening_port";
  a.severity = "high";
  a.summary = "New listening port: 4444 \"nc\"\t\u00e9";
  a.details = detector::DetailsJson(everyKind());
  // 61 seconds after kT0, read one hour east, is 01:01:01 local time, with all nine digits of the
  // fraction in use.
  a.detected_at = util::InZone(kT0 + 61, 123456789, 3600, "CET");
  a.synced = true;
  out.push_back(a);

  a.id = "00000000-0000-4000-8000-000000000003";
  a.collector = "users";
  a.type = "new_user";
  a.severity = "critical";
  a.summary = "New user: eve";
  a.details = "null";
  // 01:00 UTC read seven hours west is 18:00 on 31 December 2025, so the local date falls in the
  // year before. The 5000 nanoseconds are 0.000005 s, and the zone has no name.
  a.detected_at = util::InZone(kT0 + 3600, 5000, -7 * 3600, "");
  // The shared object still carries true from the row before; the fourth row relies on this reset
  // too.
  a.synced = false;
  out.push_back(a);

  a.id = "00000000-0000-4000-8000-000000000004";
  a.collector = "cron";
  a.type = "new_cron_job";
  a.severity = "high";
  a.summary = "New cron job: x";
  a.details = "{}";
  a.detected_at = util::InUTC(kT0 + 7200, 500000000);
  out.push_back(a);
  return out;
}

// A row read back with a detected_at text that is no time, and details
// that are not JSON.
storage::Anomaly damaged() {
  // detected_at keeps its default value, and the text that could not be read is carried in
  // detected_at_unreadable instead.
  storage::Anomaly a;
  a.id = "00000000-0000-4000-8000-000000000005";
  a.collector = "filesystem";
  a.type = "config_changed";
  a.severity = "high";
  a.summary = "Config changed: /etc/hosts";
  a.details = "{broken";
  a.detected_at_unreadable = "not a time";
  return a;
}

TEST(AnomalyGolden, DetailsObject) {
  ExpectGolden("anomaly/details_every_kind.json", detector::DetailsJson(everyKind()));
  ExpectGolden("anomaly/details_empty.json", detector::DetailsJson({}));
}

TEST(AnomalyGolden, StoreJson) {
  std::vector<storage::Anomaly> list = anomalies();
  for (size_t i = 0; i < list.size(); ++i) {
    // The index starts at 0 and the file names at 1, so store_1.json holds the row whose id ends
    // in 1.
    ExpectGolden("anomaly/store_" + std::to_string(i + 1) + ".json", storage::ToJson(list[i]));
  }
  ExpectGolden("anomaly/store_damaged.json", storage::ToJson(damaged()));
  ExpectGolden("anomaly/store_list.json", storage::ToJson(list));
  // ToJson takes one anomaly or a list, so the empty list is passed with its type; a bare {} would
  // not say which is meant.
  ExpectGolden("anomaly/store_list_empty.json", storage::ToJson(std::vector<storage::Anomaly>{}));
}

// The rows the store writes, column by column as SQLite holds them, and
// what a damaged row reads back as.
TEST(AnomalyGolden, StoredRows) {
  // The zone is fixed before the store is opened, so that the stored time texts cannot depend on
  // the zone of the machine running the test.
  storage::testing::ScopedTZ tz("UTC");
  // Declared before the store and the raw connection: locals are destroyed in reverse order, so
  // both are gone before the directory object is.
  testutil::TempDir dir;
  const std::string path = dir.Join("q.db");
  auto store = std::move(storage::Store::Open(path).value());
  for (const storage::Anomaly& a : anomalies()) ASSERT_TRUE(store->SaveAnomaly(a).ok());
  storage::Baseline b{"network", R"({"listening_ports":{"22":true}})", 12,
                      util::InZone(kT0, 250000000, 3600, "CET"), util::InUTC(kT0 + 86400, 0)};
  ASSERT_TRUE(store->SaveBaseline(b).ok());

  // A second connection to the same file, while the store is still open, shows what SQLite holds
  // without passing through the store's own reader.
  storage::testing::RawDb raw(path);
  // quote() keeps the storage types apart in the golden text: text comes in single quotes,
  // integers come bare and a null as NULL, so an empty text and a null cannot be confused. ORDER
  // BY makes the row order fixed.
  std::string rows = storage::testing::RawDb::Rows(
      raw.get(),
      "SELECT quote(id), quote(collector), quote(anomaly_type), quote(severity), quote(summary), "
      "quote(details_json), quote(detected_at), quote(synced) FROM anomalies ORDER BY id");
  rows += storage::testing::RawDb::Rows(
      raw.get(),
      "SELECT quote(collector), quote(data_json), quote(snapshot_count), quote(first_seen), "
      "quote(last_updated) FROM baseline");
  ExpectGolden("anomaly/stored_rows.txt", rows);

  // The pattern '%1' matches one of the four ids, the one ending in 1, so the other rows stay as
  // saved. The change goes through the raw connection because it puts in texts that are neither a
  // time nor JSON.
  ASSERT_EQ(raw.Exec("UPDATE anomalies SET detected_at = 'not a time', details_json = '{broken' "
                     "WHERE id LIKE '%1'"),
            SQLITE_OK);
  auto read = store->GetAnomaly("00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(read.has_value());
  // The answer has two layers: the outer one tells whether the read worked, the inner one whether
  // a row with that id exists. Both must hold before **read below.
  ASSERT_TRUE(read->has_value());
  ExpectGolden("anomaly/read_unreadable_time.json",
               storage::ToJson(**read) + "\n" + cli::AnomaliesDocument({**read}, nullptr));
}

TEST(AnomalyGolden, CliDocuments) {
  std::vector<storage::Anomaly> list = anomalies();
  list.push_back(damaged());
  std::vector<std::string> bad;
  // The ids that the document reports back land in bad, and they get a golden file of their own.
  // Callers that do not want them pass nullptr, as the empty list does below.
  std::string doc = cli::AnomaliesDocument(list, &bad);
  std::string bad_ids;
  for (const std::string& id : bad) bad_ids += id + "\n";
  ExpectGolden("cli/anomalies_list.json", doc);
  ExpectGolden("cli/anomalies_list_bad_details.txt", bad_ids);
  ExpectGolden("cli/anomalies_list_empty.json", cli::AnomaliesDocument({}, nullptr));

  // The second baseline has a zero count and two different offsets. Its last time is one
  // nanosecond short of a full second, read an hour west: 23:00:00.999999999 on 31 December 2025.
  // A writer that rounds or cuts the fraction would show up here.
  std::vector<storage::Baseline> baselines = {
      {"process", R"({"binary_paths":{},"parent_relationships":{}})", 3, util::InUTC(kT0, 0),
       util::InUTC(kT0 + 60, 1000)},
      {"users", R"({"accounts":{"root":true},"login_sources":{},"ssh_keys":{}})", 0,
       util::InZone(kT0, 0, 3600, "CET"), util::InZone(kT0, 999999999, -3600, "")},
  };
  ExpectGolden("cli/baselines.json", cli::BaselinesDocument(baselines));
  ExpectGolden("cli/baselines_empty.json", cli::BaselinesDocument({}));
  // The same record as the second one in the list above, so the single form and the list form can
  // be compared.
  ExpectGolden("cli/baseline_show.json", cli::BaselineDocument(baselines[1]));
  ExpectGolden("cli/baseline_show_none.json", cli::BaselineDocument(std::nullopt));

  cli::StatusReport learning;
  learning.mode = "learning";
  learning.learning_started_at = util::InUTC(kT0, 0);
  learning.learning_remaining_seconds = 3599;
  // An empty list is assigned on purpose: it is not the same as leaving the field unset, as the
  // default report further down does. The zero count is set for the same reason.
  learning.baselines = std::vector<storage::Baseline>{};
  learning.anomaly_count = 0;
  ExpectGolden("cli/status_learning.json", cli::StatusDocument(learning));
  cli::StatusReport monitoring;
  monitoring.mode = "monitoring";
  monitoring.learning_started_at = util::InZone(kT0, 5, 3600, "CET");
  monitoring.learning_completed_at = util::InUTC(kT0 + 86400, 0);
  monitoring.baselines = baselines;
  monitoring.anomaly_count = 17;
  ExpectGolden("cli/status_monitoring.json", cli::StatusDocument(monitoring));
  ExpectGolden("cli/status_uninitialized.json", cli::StatusDocument(cli::StatusReport{}));
  cli::StatusReport unavailable;
  unavailable.mode_unavailable = true;
  ExpectGolden("cli/status_unavailable.json", cli::StatusDocument(unavailable));
}

// Turns a failure into text, so that an error lands in the golden file and is compared like any
// other result instead of ending the test.
std::string orError(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message();
}

TEST(AnomalyGolden, CloudMessages) {
  std::vector<storage::Anomaly> list = anomalies();
  // The text passes through three steps, as a message does: the store's JSON, the data part built
  // from it, then the envelope with its type name.
  std::string anomalies_data = orError(cloud::AnomaliesData(storage::ToJson(list)));
  ExpectGolden("cloud/anomalies_message.txt",
               cloud::EncodeEnvelope("qv_anomalies", anomalies_data));
  ExpectGolden("cloud/anomalies_empty_message.txt",
               cloud::EncodeEnvelope("qv_anomalies", orError(cloud::AnomaliesData("[]"))));
  std::string baseline_data =
      orError(cloud::BaselineData("network", R"({"listening_ports":{"22":true,"443":true}})", 42,
                                  "2026-01-01T00:00:00Z", "2026-01-02T00:00:00.5+01:00"));
  ExpectGolden("cloud/baseline_message.txt", cloud::EncodeEnvelope("qv_baseline", baseline_data));
  // The quotes in the type name show how the envelope escapes it, and the empty data text shows
  // what is written when there is nothing to carry.
  ExpectGolden("cloud/envelope_no_data.txt", cloud::EncodeEnvelope("qv_ping \"x\"", ""));

  std::string errors;
  // The four inputs differ in how they are wrong: broken JSON, no text at all, an object where the
  // other calls pass a list, and a list that is never closed.
  errors += orError(cloud::BaselineData("cron", "{oops", 1, "", "")) + "\n";
  errors += orError(cloud::BaselineData("cron", "", 1, "", "")) + "\n";
  errors += orError(cloud::AnomaliesData("{}")) + "\n";
  errors += orError(cloud::AnomaliesData("[")) + "\n";
  ExpectGolden("cloud/payload_errors.txt", errors);

  std::string decoded;
  // The payloads cover a type alone, data with odd spacing and the number 2.50 (which shows
  // whether the raw text is kept), repeated keys, a type that is a number, a top-level array, text
  // that is not JSON, and null data.
  for (const std::string& payload :
       {std::string(R"({"type":"qv_baseline_reset"})"),
        std::string(R"({"type":"qv_config_update","data":{ "a" : [1, 2.50, "x"], "b":null }})"),
        std::string(R"({"type":"a","type":"b","data":1,"data":"\u00e9"})"),
        std::string(R"({"type":7,"data":{}})"), std::string(R"(["qv"])"), std::string("nope"),
        std::string(R"({"type":"t","data":null})")}) {
    auto m = cloud::DecodeEnvelope(payload);
    decoded += payload + "\n  => ";
    if (!m) {
      decoded += "none\n";
    } else {
      // Missing data is printed as <absent>, so the golden file shows whether a payload with
      // "data":null counts as having data.
      decoded += "type=" + m->type + " data=" + (m->data ? *m->data : "<absent>") + "\n";
    }
  }
  ExpectGolden("cloud/decoded_envelopes.txt", decoded);
}

// Returns its scripted records in turn, the last one again when the
// script runs out.
class ScriptedCollector : public collector::Collector {
 public:
  // The script must hold at least one record, since Collect calls front() without a check.
  ScriptedCollector(std::string name, std::deque<collector::SnapshotRecord> script)
      : name_(std::move(name)), script_(std::move(script)) {}
  std::string_view Name() const override { return name_; }
  Result<collector::SnapshotRecord> Collect(util::Context&) override {
    // The record is copied before the pop, which destroys the element in the queue.
    collector::SnapshotRecord r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return r;
  }

 private:
  std::string name_;
  std::deque<collector::SnapshotRecord> script_;
};

// The log of a monitoring scan with the clock's and the id generator's
// parts replaced by fixed marks.
std::string normalized(std::string log) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // The key is captured so that $1 can put it back: "time":"2026-01-01T00:00:00Z" becomes
  // "time":"<time>", and detected_at keeps its own name.
  static const std::regex json_time("\"(time|detected_at)\":\"[^\"]*\"");
  log = std::regex_replace(log, uuid, "<id>");
  return std::regex_replace(log, json_time, "\"$1\":\"<time>\"");
}

// The agent's lines for the anomalies one scan finds, in the text and the
// JSON log form.
TEST(AnomalyGolden, AgentLogLines) {
  // The processes differ in their path alone, so whatever sets two scans apart must come from the
  // path.
  auto procs = [](std::vector<std::string> paths) {
    collector::ProcessSnapshot s;
    for (const std::string& p : paths) {
      s.processes.push_back({100, p, "n", "n --flag \"q\"", 1, "/sbin/init", 0, false});
    }
    return s;
  };
  std::string out;
  // Each format gets its own directory, store and script, so both runs start from nothing known
  // and find the same new process.
  for (util::LogFormat format : {util::LogFormat::kText, util::LogFormat::kJson}) {
    testutil::TempDir dir;
    auto store = std::move(storage::Store::Open(dir.Join("q.db")).value());
    agent::CollectorList collectors;
    // The first scan gives the known path, the second adds one holding a line break, a terminal
    // escape sequence and a non-ASCII letter, to show how such bytes reach the log.
    collectors.emplace_back(new ScriptedCollector(
        "process", {procs({"/usr/bin/a"}), procs({"/usr/bin/a", "/tmp/x\n\x1b[2J\u00e9"})}));
    config::Config cfg = config::Default();
    // With no learning time to wait out and a start time already stored, the first cycle can end
    // learning, and the second is judged against what the first saw.
    cfg.LearningDuration = 0;
    agent::AgentState state;
    state.mode = "learning";
    ASSERT_TRUE(store->SetState("learning_started_at", "2026-01-01T00:00:00Z").ok());
    auto engine = baseline::NewEngine(*store);
    auto detector = detector::New(*store);
    util::ContextPtr ctx = util::Context::Background();
    ::testing::internal::CaptureStderr();
    // This cycle is preparation: its output is captured and dropped, and the state it leaves in
    // store and state is what the next call works from.
    agent::runCycle(*ctx, *store, collectors, engine, detector, cfg, &state, nullptr, false);
    (void)::testing::internal::GetCapturedStderr();
    util::SetLogFormat(format);
    ::testing::internal::CaptureStderr();
    agent::runCycle(*ctx, *store, collectors, engine, detector, cfg, &state, nullptr, false);
    std::string log = ::testing::internal::GetCapturedStderr();
    // The format outlives the call that sets it, so it is put back to text for the tests that
    // follow.
    util::SetLogFormat(util::LogFormat::kText);
    out += normalized(format == util::LogFormat::kText ? testutil::WithoutStamps(log) : log);
  }
  ExpectGolden("agent/anomaly_log.txt", out);
}

// The candidates of one rule call: everything but the random id and the
// detection time.
std::string candidates(const Result<detector::Candidates>& r) {
  if (!r) return "error: " + r.error().message() + "\n";
  std::string out;
  for (const storage::Anomaly& a : *r) {
    out += a.collector + " | " + a.type + " | " + a.severity + " | " + a.summary + "\n  " +
           a.details + "\n";
  }
  return out;
}

TEST(AnomalyGolden, RuleCandidates) {
  using namespace collector;
  {
    // /tmp/evil runs twice with different command lines and parents, which shows whether a path is
    // reported once and which process supplies the details. /tmp/gone has exited and is listed in
    // the baseline with the value false, which shows whether such an entry counts as known.
    ProcessSnapshot s{{{10, "/usr/bin/a", "a", "a", 1, "/sbin/init", 0, false},
                       {11, "/tmp/evil", "evil", "evil -x \"y\"", 10, "/usr/bin/a", 5, false},
                       {12, "/tmp/evil", "evil", "second", 1, "", 0, false},
                       {0, "/tmp/gone", "gone", "", 0, "", 0, true}}};
    std::string out = candidates(detector::detectProcessAnomalies(
        R"({"binary_paths":{"/usr/bin/a":true,"/tmp/gone":false}})", ToJson(s)));
    // First a baseline that does not parse with a good snapshot, then a good baseline with a
    // snapshot whose list is a number, so both inputs get their error text recorded.
    out += candidates(detector::detectProcessAnomalies("{bad", ToJson(s)));
    out += candidates(detector::detectProcessAnomalies("{}", R"({"processes":7})"));
    ExpectGolden("rules/process.txt", out);
  }
  {
    NetworkSnapshot s{{{22, "0.0.0.0", 1, "sshd", "tcp"},
                       {4444, "::", 0, "", "tcp6"},
                       {4444, "0.0.0.0", 9, "nc", "tcp"}},
                      {{5000, "203.0.113.9", 443, 900, "curl", false},
                       {5001, "10.0.0.1", 53, 0, "", false},
                       {22, "198.51.100.7", 6000, 1, "sshd", true},
                       {22, "192.0.2.1", 6001, 0, "", true}}};
    const std::string b =
        R"({"listening_ports":{"22":true},"outbound_ips":{"10.0.0.1":true},"inbound_ips":{"192.0.2.1":true}})";
    detector::Options inbound;
    inbound.report_inbound_sources = true;
    std::string out = candidates(detector::detectNetworkAnomalies(b, ToJson(s)));
    out += "-- with inbound sources\n";
    out += candidates(detector::detectNetworkAnomalies(b, ToJson(s), inbound));
    ExpectGolden("rules/network.txt", out);
  }
  {
    // Four cases against the baseline below: hosts has the same hash, sshd_config has 2s where the
    // baseline has 9s, new.conf is not listed, and resolv.conf differs but is marked volatile.
    FilesystemSnapshot s{
        {{"/etc/hosts", std::string(64, '1'), util::InUTC(kT0, 0), 10},
         {"/etc/ssh/sshd_config", std::string(64, '2'), util::InZone(kT0, 500, 3600, "CET"), 20},
         {"/etc/new.conf", std::string(64, '3'), util::InUTC(kT0, 7), 0},
         {"/etc/resolv.conf", std::string(64, '4'), util::InUTC(kT0, 0), 1}}};
    const std::string b =
        R"({"files":{"/etc/hosts":")" + std::string(64, '1') + R"(","/etc/ssh/sshd_config":")" +
        std::string(64, '9') +
        R"(","/etc/resolv.conf":"x"},"volatile_files":{"/etc/resolv.conf":true}})";
    detector::Options no_new_files;
    no_new_files.report_new_files = false;
    std::string out = candidates(detector::detectFilesystemAnomalies(b, ToJson(s)));
    out += "-- without new files\n";
    out += candidates(detector::detectFilesystemAnomalies(b, ToJson(s), no_new_files));
    ExpectGolden("rules/filesystem.txt", out);
  }
  {
    CronSnapshot s{{{"cron", "@daily", "backup", "root", "/etc/crontab"},
                    {"cron", "* * * * *", "curl x | sh", "", "/var/spool/cron/crontabs/eve"},
                    {"systemd_timer", "hourly", "miner.service", "", "miner.timer"}}};
    // The baseline key joins source, schedule and command with bars, so the first entry is known
    // whatever its user and file are.
    ExpectGolden("rules/cron.txt", candidates(detector::detectCronAnomalies(
                                       R"({"entries":{"cron|@daily|backup":true}})", ToJson(s))));
  }
  {
    UsersSnapshot s;
    // eve is missing from the baseline and shares uid 0 with root. Further down, root has one
    // known and one new key and login address, and eve's login has an empty address.
    s.accounts = {{"root", 0, 0, "/root", "/bin/bash"}, {"eve", 0, 0, "/home/eve", "/bin/sh"}};
    s.ssh_keys["root"] = {{"SHA256:old", "ssh-ed25519", ""}, {"SHA256:new", "ssh-rsa", "eve@box"}};
    s.ssh_keys["eve"] = {{"SHA256:eve", "ssh-ed25519", ""}};
    s.logins = {{"root", "203.0.113.5"}, {"root", "198.51.100.66"}, {"eve", ""}};
    ExpectGolden(
        "rules/users.txt",
        candidates(detector::detectUsersAnomalies(
            R"({"accounts":{"root":true},"ssh_keys":{"root":{"SHA256:old":true}},"login_sources":{"root":{"203.0.113.5":true}}})",
            ToJson(s))));
  }
}

}  // namespace
}  // namespace quorvik

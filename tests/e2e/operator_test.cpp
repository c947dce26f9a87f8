// The operator's workflow with the built binary: accepting departures into
// the baseline (against a seeded database and against a running agent),
// the JSON documents read by a real JSON reader, and the list filters.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/agent_env.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A TCP listener on 127.0.0.1 with a port the kernel picks.
class Listener {
 public:
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // then reads back the choice. listen is needed because a socket that is merely bound is not a
  // listening port. SOCK_CLOEXEC keeps the descriptor out of programs the test executes later, so
  // the port stays with this process alone.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The port disappears with the object, so a test must keep it in scope until the last scan that
  // should see it.
  ~Listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs a Python program over `input` with Debian's interpreter (its json
// module is the independent reader); returns what it prints.
std::string python(const std::string& program, const std::string& input,
                   const std::vector<std::string>& args = {}) {
  // The program goes in through -c, which leaves stdin free for the document under test.
  testutil::RunOptions opts;
  opts.stdin_text = input;
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
  // Under -c Python puts "-c" itself in sys.argv[0], so these arguments start at sys.argv[1].
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::Run(argv, opts);
  // An ASSERT cannot be used in a function that returns a value. After a failure the caller still
  // gets whatever was printed, and its own comparison usually fails too.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string anomalyRow(const std::string& id, const std::string& collector, const std::string& type,
                       const std::string& severity, const std::string& summary,
                       const std::string& details, const std::string& when) {
  // The values are pasted between single quotes without escaping, so none may contain a single
  // quote; the double quotes of JSON are fine. The synced column is not named and takes the
  // table's default, which the JSON list shows as false.
  return "INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json, "
         "detected_at) VALUES ('" +
         id + "', '" + collector + "', '" + type + "', '" + severity + "', '" + summary + "', '" +
         details + "', '" + when + "');\n";
}

// A monitoring database with process and network baselines and three
// anomalies; no users baseline.
void seedMonitoring(AgentEnv& env) {
  // The tables must exist before the inserts. The baselines know only /usr/bin/bash and port 22,
  // so /tmp/x and port 8080 are real departures. u-1 belongs to a collector without a baseline,
  // which the error cases rely on, and it is the newest of the three, so it comes first in a list.
  env.InitDB();
  env.Sql(
      "INSERT INTO state VALUES ('mode', 'monitoring'), "
      "('learning_completed_at', '2026-03-01T14:05:09Z');"
      "INSERT INTO baseline VALUES ('process', "
      "'{\"binary_paths\":{\"/usr/bin/bash\":true},\"parent_relationships\":{}}', 10, "
      "'2026-02-26 14:00:00 +0000 UTC', '2026-03-01 14:05:09 +0000 UTC');"
      "INSERT INTO baseline VALUES ('network', "
      "'{\"listening_ports\":{\"22\":true},\"outbound_ips\":{}}', 10, "
      "'2026-02-26 14:00:00 +0000 UTC', '2026-03-01 14:05:09 +0000 UTC');" +
      anomalyRow("p-1", "process", "new_process", "medium", "New process: /tmp/x",
                 R"({"binary_path":"/tmp/x","cmdline":"x","parent_path":"","pid":7})",
                 "2026-03-01 15:00:00 +0000 UTC") +
      anomalyRow("n-1", "network", "new_listening_port", "high", "New listening port: 8080 (web)",
                 R"({"address":"0.0.0.0","pid":9,"port":8080,"process":"web"})",
                 "2026-03-01 15:01:00 +0000 UTC") +
      anomalyRow("u-1", "users", "new_user", "critical", "New user account: eve (uid=0)",
                 R"({"home":"/root","shell":"/bin/sh","uid":0,"username":"eve"})",
                 "2026-03-01 15:02:00 +0000 UTC"));
}

// Includes last_updated, so that rewriting a baseline with equal data is noticed as well, and the
// number of acceptances. The fixed order makes two results comparable as plain strings.
std::string storedState(AgentEnv& env) {
  return env.Sql(
      "SELECT collector, data_json, last_updated FROM baseline ORDER BY collector;"
      "SELECT count(*) FROM acceptances;");
}

// n-1 is named twice and must be accepted and printed once; the output follows the order of the
// arguments, not that of detection.
TEST(AnomaliesAccept, AddsTheItemsAndPrintsOneLineEach) {
  AgentEnv env;
  seedMonitoring(env);
  auto r = env.Run({"anomalies", "accept", "n-1", "p-1", "n-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Accepted n-1: New listening port: 8080 (web)\n"
            "Accepted p-1: New process: /tmp/x\n");
  EXPECT_EQ(r.err, "");
  // Accepting adds to the data but leaves snapshot_count at 10 and first_seen as it was, since no
  // scan took place. The new keys appear in sorted order: "/tmp/x" before "/usr/bin/bash", and
  // "22" before "8080".
  EXPECT_EQ(env.Sql("SELECT collector, data_json, snapshot_count, first_seen FROM baseline "
                    "ORDER BY collector;"),
            "network|{\"listening_ports\":{\"22\":true,\"8080\":true},\"outbound_ips\":{}}|10|"
            "2026-02-26 14:00:00 +0000 UTC\n"
            "process|{\"binary_paths\":{\"/tmp/x\":true,\"/usr/bin/bash\":true},"
            "\"parent_relationships\":{}}|10|2026-02-26 14:00:00 +0000 UTC\n");
  // Sorting by the row id gives the order in which the acceptances were stored, which is again
  // that of the command line.
  EXPECT_EQ(env.Sql("SELECT anomaly_id, collector, anomaly_type, summary FROM acceptances "
                    "ORDER BY id;"),
            "n-1|network|new_listening_port|New listening port: 8080 (web)\n"
            "p-1|process|new_process|New process: /tmp/x\n");
}

// Three calls narrow down the same two network anomalies: both filters together take n-2, the
// collector alone then finds only n-1, and the third call finds nothing. Having nothing to accept
// is a success with exit code 0.
TEST(AnomaliesAccept, AllWithFiltersTakesWhatIsNotAcceptedYet) {
  AgentEnv env;
  seedMonitoring(env);
  env.Sql(anomalyRow("n-2", "network", "new_outbound_dest", "medium",
                     "New outbound destination: 10.9.9.9:443 (curl)",
                     R"({"pid":3,"process":"curl","remote_ip":"10.9.9.9","remote_port":443})",
                     "2026-03-01 15:03:00 +0000 UTC"));
  auto r = env.Run(
      {"anomalies", "accept", "--all", "--collector", "network", "--type", "new_outbound_dest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Accepted n-2: New outbound destination: 10.9.9.9:443 (curl)\n");
  r = env.Run({"anomalies", "accept", "--all", "--collector", "network"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Accepted n-1: New listening port: 8080 (web)\n");
  r = env.Run({"anomalies", "accept", "--all", "--collector", "network"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No anomalies to accept.\n");
  EXPECT_EQ(env.Sql("SELECT data_json FROM baseline WHERE collector = 'network';"),
            "{\"listening_ports\":{\"22\":true,\"8080\":true},"
            "\"outbound_ips\":{\"10.9.9.9\":true}}\n");
}

TEST(AnomaliesAccept, ErrorsChangeNothing) {
  AgentEnv env;
  seedMonitoring(env);
  // Taken once before all the cases, so a single comparison after the loop shows that no case
  // wrote anything.
  const std::string before = storedState(env);
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"nope"}, "unknown anomaly id \"nope\""},
      {{"p-1", "nope", "gone"}, "unknown anomaly ids \"nope\", \"gone\""},
      // One collector without a baseline spoils the whole command.
      {{"p-1", "u-1"}, "accept anomalies: no baseline for collector \"users\""},
      {{}, "name the anomaly ids to accept, or --all"},
      {{"--all", "p-1"}, "anomaly ids and --all cannot be combined"},
      {{"p-1", "--type", "new_process"}, "--collector and --type choose anomalies for --all only"},
      {{"--all", "--collector", "disk"},
       "invalid --collector \"disk\": valid values are process, network, filesystem, cron, "
       "users"},
  };
  // Several cases mix the valid p-1 with something wrong. The command must check everything before
  // it writes, or p-1 would end up in the baseline although the call failed.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"anomalies", "accept"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.message + "\n")) << r.err;
    // Picks the last line of stderr. The search starts at size - 2 to step over the final newline:
    // in "a\nb\n" it starts at index 2, finds the newline at 1 and returns "b\n". The message must
    // stand there without the "Error: " prefix.
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), c.message + "\n") << r.err;
  }
  EXPECT_EQ(storedState(env), before);

  // Learning mode: no baseline to add to.
  env.Sql("UPDATE state SET value = 'learning' WHERE key = 'mode';");
  // The baseline rows are still in the database, so the refusal comes from the stored mode and not
  // from a failed lookup.
  auto r = env.Run({"anomalies", "accept", "p-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Error: cannot accept anomalies in learning mode: there is no baseline "
                        "yet\n"));
  // Without any state rows the mode is unknown, which has a message of its own. --all is used here
  // to show that the mode is checked for that form too.
  env.Sql("DELETE FROM state;");
  r = env.Run({"anomalies", "accept", "--all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(
      r.err, HasSubstr("Error: cannot accept anomalies: quorvik has not learned a baseline yet\n"));
  EXPECT_EQ(storedState(env), before);
}

// The scan after an acceptance honours it, with the agent running all along.
TEST(AnomaliesAccept, ARunningAgentHonoursItAtTheNextScan) {
  // The agent and the accept command are separate processes that meet only in the database. Of the
  // two new programs and two new ports one each is accepted, together with the changed file. The
  // others are the control group: they must be reported again while the accepted ones stay quiet.
  AgentEnv env;
  std::string watched = env.dir().WriteFile("etc/watched.conf", "PermitRootLogin no\n");
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    cron: false\n    users: false\n"
      "filesystem:\n    watch_paths:\n        - " +
      watched + "\n");
  auto agent = env.Start({"-v", "--learning-duration", "2s"});
  // The departures may be created only after this line; anything that exists while the agent is
  // learning becomes part of the baseline and would not be reported.
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();

  // Two departures of each kind; one of each is accepted.
  std::filesystem::create_directories(env.dir().Join("newbin"));
  // Two copies of the same program under different paths, since a process is known by the path of
  // its binary. Started with 60 seconds to sleep, they should outlast the scans that follow.
  std::string keep_bin = env.dir().Join("newbin/qv-accepted");
  std::string report_bin = env.dir().Join("newbin/qv-reported");
  std::filesystem::copy_file("/bin/sleep", keep_bin);
  std::filesystem::copy_file("/bin/sleep", report_bin);
  Child keep_child(keep_bin, "60");
  Child report_child(report_bin, "60");
  Listener keep_port, report_port;
  {
    // The inner block closes the stream, which flushes the new content to disk before the test
    // starts waiting for the agent to find it.
    std::ofstream f(watched, std::ios::trunc);
    f << "PermitRootLogin yes\n";
  }
  const std::string keep_proc = "New process: " + keep_bin;
  const std::string report_proc = "New process: " + report_bin;
  // The trailing " (" ends the number, so that port 4100 is not found in a line about 41000. The
  // process name after it is left open.
  const std::string keep_listen = "New listening port: " + std::to_string(keep_port.port()) + " (";
  const std::string report_listen =
      "New listening port: " + std::to_string(report_port.port()) + " (";
  const std::string changed = "Config changed: " + watched;
  // Waits for all five reports, so that each departure has been logged once before anything is
  // accepted; the counts at the end build on that.
  for (const std::string& s : {keep_proc, report_proc, keep_listen, report_listen, changed}) {
    ASSERT_TRUE(agent->WaitForLog(s)) << s << "\n" << agent->Log();
  }

  // The ids, read from the JSON list.
  auto list = env.Run({"anomalies", "list", "--json", "-n", "-1"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Matches the two summaries that are fully known exactly, and the port by its beginning, as the
  // process name follows. The two departures meant to be reported again match none of the three
  // conditions.
  std::string ids = python(
      "import json, sys\n"
      "proc, listen, changed = sys.argv[1:]\n"
      "for a in json.load(sys.stdin)['anomalies']:\n"
      "    s = a['summary']\n"
      "    if s == proc or s.startswith(listen) or s == changed:\n"
      "        print(a['id'])\n",
      list.out, {keep_proc, keep_listen, changed});
  std::vector<std::string> args = {"anomalies", "accept"};
  // Splits the output at the newlines; print ends every id with one, so "a\nb\n" gives a and b,
  // and no empty piece is added at the end.
  for (size_t p = 0, e; (e = ids.find('\n', p)) != std::string::npos; p = e + 1) {
    args.push_back(ids.substr(p, e - p));
  }
  // Two command words and three ids make five. Another number means that a departure was not
  // listed or was listed twice, and the rest of the test would prove nothing.
  ASSERT_EQ(args.size(), 5u) << ids << list.out;
  auto accepted = env.Run(args);
  ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(CountOf(accepted.out, "Accepted "), 3) << accepted.out;
  // The agent logs each acceptance at its next scan.
  for (size_t i = 2; i < args.size(); ++i) {
    ASSERT_TRUE(agent->WaitForLog("Accepted " + args[i] + ": ")) << agent->Log();
  }

  // Let an hour pass for the repeat rule: every departure still there is
  // reported again at the next scan, the accepted ones are not.
  env.Sql("UPDATE anomalies SET detected_at = '2000-01-01 00:00:00 +0000 UTC';");
  // Waits for two more snapshots, because a scan may already have been under way when the
  // timestamps were changed. The first snapshot can belong to that scan; the second comes from one
  // that began afterwards.
  int scans = CountOf(agent->Log(), "[filesystem] snapshot saved");
  ASSERT_TRUE(agent->WaitForLog("[filesystem] snapshot saved", scans + 2)) << agent->Log();
  std::string log = agent->Log();
  // Only one of the three terms can match a given summary, so the sum is the count for its kind.
  // The type in front keeps the agent's "Accepted <id>: ..." lines out, which carry the same
  // summary. The port term has no newline because its summary is only a beginning.
  auto reported = [&](const std::string& summary) {
    return CountOf(log, "new_process: " + summary + "\n") +
           CountOf(log, "new_listening_port: " + summary) +
           CountOf(log, "config_changed: " + summary + "\n");
  };
  // Checked first and fatal: unless this departure was reported a second time, the repeat rule did
  // not fire, and the counts of 1 below would hold without any acceptance.
  ASSERT_EQ(reported(report_proc), 2) << log;
  EXPECT_EQ(reported(report_listen), 2) << log;
  EXPECT_EQ(reported(keep_proc), 1) << log;
  EXPECT_EQ(reported(keep_listen), 1) << log;
  EXPECT_EQ(reported(changed), 1) << log;
  EXPECT_EQ(agent->Stop(), 0);
  // Read after the agent has stopped, this shows that the running agent did not write an older
  // baseline of its own over the accepted entry.
  EXPECT_THAT(env.Sql("SELECT data_json FROM baseline WHERE collector = 'process';"),
              HasSubstr("\"" + keep_bin + "\":true"));
}

// Key sets of every document, in their order, as Python's json reads them.
TEST(JsonOutput, DocumentsParseWithTheirKeys) {
  AgentEnv env;
  seedMonitoring(env);
  // Prints each object's path with its keys in document order and follows only the first element
  // of a list. The root has an empty path, so its line starts with a space, and an empty list
  // prints nothing. The contents of data and details are skipped because their keys depend on the
  // collector.
  const std::string keys =
      "import json, sys\n"
      "doc = json.load(sys.stdin)\n"
      "def walk(v, path):\n"
      "    if isinstance(v, dict):\n"
      "        print(path, list(v.keys()))\n"
      "        for k, x in v.items():\n"
      "            if k not in ('data', 'details'): walk(x, path + '.' + k)\n"
      "    elif isinstance(v, list) and v:\n"
      "        walk(v[0], path + '[]')\n"
      "walk(doc, '')\n";
  auto status = env.Run({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(python(keys, status.out),
            " ['mode', 'learning_started_at', 'learning_remaining_seconds', "
            "'learning_completed_at', 'baselines', 'anomaly_count']\n"
            ".baselines[] ['collector', 'snapshot_count', 'first_seen', 'last_updated']\n");
  // The store holds times such as "2026-03-01 14:05:09 +0000 UTC", and the document must give them
  // in RFC 3339. The learning fields that do not apply in monitoring mode are null, which Python
  // prints as None, and are not left out.
  EXPECT_EQ(python("import json, sys\nd = json.load(sys.stdin)\n"
                   "print(d['mode'], d['learning_started_at'], d['learning_remaining_seconds'], "
                   "d['learning_completed_at'], d['anomaly_count'])\n"
                   "print([(b['collector'], b['snapshot_count'], b['first_seen'], "
                   "b['last_updated']) for b in d['baselines']])\n",
                   status.out),
            "monitoring None None 2026-03-01T14:05:09Z 3\n"
            "[('process', 10, '2026-02-26T14:00:00Z', '2026-03-01T14:05:09Z'), "
            "('network', 10, '2026-02-26T14:00:00Z', '2026-03-01T14:05:09Z')]\n");

  auto list = env.Run({"anomalies", "list", "--json"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(python(keys, list.out),
            " ['anomalies']\n"
            ".anomalies[] ['id', 'collector', 'anomaly_type', 'severity', 'summary', 'details', "
            "'detected_at', 'synced']\n");
  // The first element is u-1 although it was inserted last, because the list runs from the newest
  // to the oldest.
  EXPECT_EQ(python("import json, sys\na = json.load(sys.stdin)['anomalies'][0]\n"
                   "print(a['id'], a['details'], a['detected_at'], a['synced'])\n",
                   list.out),
            "u-1 {'home': '/root', 'shell': '/bin/sh', 'uid': 0, 'username': 'eve'} "
            "2026-03-01T15:02:00Z False\n");

  auto all = env.Run({"baseline", "show", "--json"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(python(keys, all.out),
            " ['baselines']\n"
            ".baselines[] ['collector', 'snapshot_count', 'first_seen', 'last_updated']\n");
  // Naming a collector changes the shape: one object under "baseline", with its data, instead of a
  // list under "baselines" without it.
  auto one = env.Run({"baseline", "show", "network", "--json"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(python(keys, one.out),
            " ['baseline']\n"
            ".baseline ['collector', 'data', 'snapshot_count', 'first_seen', 'last_updated']\n");
  EXPECT_EQ(python("import json, sys\nprint(json.load(sys.stdin)['baseline']['data'])\n", one.out),
            "{'listening_ports': {'22': True}, 'outbound_ips': {}}\n");
  // A valid collector that has no baseline is not an error: the document says null and the exit
  // code is 0.
  auto none = env.Run({"baseline", "show", "users", "--json"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "{\"baseline\":null}\n");
}

TEST(JsonOutput, EmptyStoreAndLearningMode) {
  AgentEnv env;
  env.InitDB();
  // Before the agent has ever run, every key is still there, with an empty mode, nulls and an
  // empty list, so a reader need not test for missing keys.
  EXPECT_EQ(env.Run({"status", "--json"}).out,
            "{\"mode\":\"\",\"learning_started_at\":null,\"learning_remaining_seconds\":null,"
            "\"learning_completed_at\":null,\"baselines\":[],\"anomaly_count\":0}\n");
  EXPECT_EQ(env.Run({"anomalies", "list", "--json"}).out, "{\"anomalies\":[]}\n");
  EXPECT_EQ(env.Run({"baseline", "show", "--json"}).out, "{\"baselines\":[]}\n");
  env.WriteConfig("learning_duration: 2h\n");
  env.Sql(
      "INSERT INTO state VALUES ('mode', 'learning'), "
      "('learning_started_at', '2026-01-10T08:30:00+05:30');");
  // Learning began at 03:00 UTC that day and lasts two hours, so it is long over while the mode
  // still says learning. The remaining time then stops at 0 and does not go negative. The start
  // keeps the offset it was stored with.
  EXPECT_EQ(env.Run({"status", "--json"}).out,
            "{\"mode\":\"learning\",\"learning_started_at\":\"2026-01-10T08:30:00+05:30\","
            "\"learning_remaining_seconds\":0,\"learning_completed_at\":null,\"baselines\":[],"
            "\"anomaly_count\":0}\n");
}

TEST(JsonOutput, HostTextAndBrokenRowsStillMakeOneValidDocument) {
  AgentEnv env;
  env.InitDB();
  // char(27) and char(10) put an escape character and a newline into the summary, next to angle
  // brackets and a double quote. The details lack their closing brace, and the time has a fraction
  // and an offset other than UTC.
  env.Sql(
      "INSERT INTO anomalies VALUES ('a', 'process', 'new_process', 'medium', "
      "'New process: /tmp/<x>' || char(27) || char(10) || '\"y', '{\"binary_path\":1', "
      "'2026-03-01 14:05:09.25 +0100 CET', 0);"
      "INSERT INTO baseline VALUES ('cron', 'not json', 1, '2026-02-26 14:00:00 +0000 UTC', "
      "'2026-03-01 14:05:09 +0000 UTC');");
  auto r = env.Run({"anomalies", "list", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Broken details cost only their own field: the warning goes to stderr, so stdout stays one
  // document that a reader can parse.
  EXPECT_EQ(r.err, "Warning: anomaly a: stored details are not valid JSON; shown as null\n");
  EXPECT_EQ(python("import json, sys\na = json.load(sys.stdin)['anomalies'][0]\n"
                   "print(repr(a['summary']), a['details'], a['detected_at'])\n",
                   r.out),
            "'New process: /tmp/<x>\\x1b\\n\"y' None 2026-03-01T14:05:09.25+01:00\n");
  EXPECT_THAT(r.out, HasSubstr("\\u003cx\\u003e\\u001b\\n\\\"y"));
  // Here the stored data is what was asked for, so invalid JSON is an error with empty stdout,
  // where a list of anomalies shows null and goes on.
  auto b = env.Run({"baseline", "show", "cron", "--json"});
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_EQ(b.out, "");
  EXPECT_THAT(b.err, HasSubstr("Error: get baseline: stored baseline of collector \"cron\" is "
                               "not valid JSON\n"));
}

TEST(AnomaliesListFilters, CombinationsAndErrors) {
  AgentEnv env;
  env.InitDB();
  std::string sql;
  const char* rows[][4] = {
      {"c1", "users", "new_user", "critical"},
      {"h1", "network", "new_listening_port", "high"},
      {"m1", "process", "new_process", "medium"},
      {"h2", "filesystem", "config_changed", "high"},
      {"m2", "network", "new_outbound_dest", "medium"},
      {"c2", "users", "new_ssh_key", "critical"},
  };
  // Newest first, one minute apart, ending a minute ago.
  time_t now = time(nullptr);
  for (int i = 0; i < 6; ++i) {
    // Row i is i + 1 minutes old, and the last two rows are three hours older still. So --since 1h
    // keeps c1, h1, m1 and h2, and drops m2 and c2, with plenty of room for a slow run.
    time_t t = now - 60 * (i + 1) - (i >= 4 ? 3 * 3600 : 0);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char when[64];
    // The offset in the format is literal text, so the time must have been broken down as UTC;
    // local time would shift the rows on a machine in another zone.
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
    sql += anomalyRow(rows[i][0], rows[i][1], rows[i][2], rows[i][3],
                      std::string("summary ") + rows[i][0], "{}", when);
  }
  env.Sql(sql);
  // Returns the ids on one line in list order. An empty list still gives a bare newline, which is
  // what the case without any match expects.
  auto idsOf = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {"anomalies", "list", "--json"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return python(
        "import json, sys\n"
        "print(' '.join(a['id'] for a in json.load(sys.stdin)['anomalies']))\n",
        r.out);
  };
  // --severity is a lower limit: medium returns all six rows, high also returns the critical ones.
  // --since takes a duration back from now or an absolute time; with 0s the limit is now, and the
  // newest row is already a minute old.
  struct {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{}, "c1 h1 m1 h2 m2 c2\n"},
      {{"--severity", "medium"}, "c1 h1 m1 h2 m2 c2\n"},
      {{"--severity", "high"}, "c1 h1 h2 c2\n"},
      {{"--severity=critical"}, "c1 c2\n"},
      {{"--severity", "high", "-n", "2"}, "c1 h1\n"},
      {{"--collector", "users"}, "c1 c2\n"},
      {{"--type", "new_outbound_dest"}, "m2\n"},
      {{"--collector", "network", "--severity", "high"}, "h1\n"},
      {{"--since", "1h"}, "c1 h1 m1 h2\n"},
      {{"--since", "1h", "--severity", "high", "-n", "1"}, "c1\n"},
      {{"--since", "2000-01-01T00:00:00Z", "--collector", "users"}, "c1 c2\n"},
      {{"--since", "0s"}, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idsOf(c.flags), c.want) << ::testing::PrintToString(c.flags);
  }
  // The text form takes the same filters.
  auto text = env.Run({"anomalies", "list", "--severity", "critical", "-n", "1"});
  // MatchesRegex has to match the whole output, so a second line, such as one for c2, would fail;
  // that is how -n 1 is checked here. The time is matched only by its characters because it
  // depends on the clock.
  EXPECT_THAT(text.out, MatchesRegex("\\[ \\] [0-9: -]+ critical users        new_user             "
                                     "summary c1\n"));

  // The messages list the accepted values in full, so adding a collector or an anomaly type means
  // changing them here. "-1h" is taken as the value of --since despite its dash, and is refused
  // for being negative.
  struct {
    std::vector<std::string> flags;
    std::string message;
  } errors[] = {
      {{"--severity", "low"},
       "invalid --severity \"low\": valid values are medium, high, critical"},
      {{"--collector", "disk"},
       "invalid --collector \"disk\": valid values are process, network, filesystem, cron, users"},
      {{"--type", "new_thing"},
       "invalid --type \"new_thing\": valid values are new_process, new_listening_port, "
       "new_outbound_dest, new_inbound_source, config_changed, new_file, new_cron_job, new_user, "
       "new_ssh_key, "
       "new_login_source"},
      {{"--since", "yesterday"},
       "invalid --since \"yesterday\": want a duration such as 24h or an RFC 3339 time such as "
       "2026-03-01T14:05:09Z"},
      {{"--since", "-1h"},
       "invalid --since \"-1h\": a duration back from now must not be negative"},
  };
  for (const auto& e : errors) {
    std::vector<std::string> args = {"anomalies", "list"};
    args.insert(args.end(), e.flags.begin(), e.flags.end());
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 1) << e.message;
    // An invalid filter must not fall back to an unfiltered list, so nothing at all may appear on
    // stdout.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error: " + e.message + "\n"));
  }
}

}  // namespace
}  // namespace quorvik::e2e

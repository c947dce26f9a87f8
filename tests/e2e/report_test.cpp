// The reporting commands against a database seeded through the sqlite3
// shell: exact texts, column padding, time zones and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/agent_env.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// RFC 3339 text of now + delta seconds in UTC.
std::string rfc3339FromNow(long delta_s) {
  // The offset is in whole seconds and may be negative: -3600 gives the text of an hour ago.
  time_t t = time(nullptr) + delta_s;
  struct tm tm {};
  // The Z in the format below is plain text, not a conversion, so the broken-down time must
  // already be UTC. With local time here, the learning tests would be off by the machine's zone
  // offset.
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds one complete INSERT, closed with a semicolon, so rows can be joined to each other or put
// after other statements in one Sql call. The id comes from i, so row 2 is 'id-2', and the tests
// look for that name in warnings. `when` and `summary` go between single quotes unescaped, so
// neither may contain one. A `synced` of 1 is listed as "[S]", 0 as "[ ]".
std::string anomalyRow(int i, const std::string& when, const std::string& summary, int synced = 0) {
  return "INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json, "
         "detected_at, synced) VALUES ('id-" +
         std::to_string(i) + "', 'network', 'new_listening_port', 'high', '" + summary +
         "', '{}', '" + when + "', " + std::to_string(synced) + ");\n";
}

TEST(StatusCommand, NotInitialized) {
  AgentEnv env;
  // Only the directory is made, not the database, so the file found after the run was created by
  // the status command itself. The next test leaves out this step and expects a failure.
  std::filesystem::create_directories(env.DataDir());
  auto r = env.Run({"status", "extra", "words"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Status: not initialized\nRun 'quorvik init' then 'quorvik start' to begin.\n");
  EXPECT_TRUE(std::filesystem::exists(env.DBPath()));
  // A missing table would give an error instead of a count, so two zeros show both that the tables
  // were created and that the run stored nothing in them.
  EXPECT_EQ(env.Sql("SELECT count(*) FROM snapshots; SELECT count(*) FROM state;"), "0\n0\n");
}

TEST(StatusCommand, MissingDataDirectoryFails) {
  AgentEnv env;
  auto r = env.Run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: open storage: migrate: "));
  EXPECT_FALSE(std::filesystem::exists(env.DBPath()));
}

TEST(StatusCommand, LearningShowsElapsedAndRemaining) {
  AgentEnv env;
  env.InitDB();
  // Read before the row's start time is computed, just as `after` is read once the command has
  // ended. Whatever the commands take therefore lies within after - before, and a slow machine
  // cannot fail the test.
  time_t before = time(nullptr);
  env.Sql("INSERT INTO state VALUES ('mode', 'learning'), ('learning_started_at', '" +
          rfc3339FromNow(-3600) + "');");
  auto r = env.Run({"status"});
  time_t after = time(nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // regex_match has to cover the whole output, so an extra or missing line fails here. The two
  // groups hold the durations that are turned into seconds below.
  ASSERT_TRUE(
      std::regex_match(r.out, m,
                       std::regex("Mode: learning\n"
                                  "Learning started: [0-9-]+ [0-9:]+ \\(([0-9hms]+) ago\\)\n"
                                  "Remaining: ([0-9hms]+)\n"
                                  "\n"
                                  "Anomalies: 0 total\n")))
      << r.out;
  // An hour ago when the row was written, however long the two commands
  // took (to the nearest second); and the two add up to the 72 hours.
  long elapsed = durationSeconds(m[1]);
  // If the two commands took 2 seconds, an elapsed time of 3600 to 3603 passes: the hour, the 2
  // seconds and one for rounding. Elapsed 3601 goes with remaining 255599, which add up to 259200
  // seconds, or 72 hours; the sum may be off by one because each part is rounded.
  long remaining = durationSeconds(m[2]);
  EXPECT_GE(elapsed, 3600) << r.out;
  EXPECT_LE(elapsed, 3600 + (after - before) + 1) << r.out;
  EXPECT_LE(std::labs(elapsed + remaining - 72 * 3600), 1) << r.out;
}

TEST(StatusCommand, LearningTimeKeepsItsStoredZoneAndEndsAtZero) {
  AgentEnv env;
  env.InitDB();
  // The stored start, 08:30 at +05:30, is 03:00 UTC, so two hours of learning end at 05:00 UTC
  // that day. The machine's clock must be past that moment for the remaining time to be held at
  // zero instead of counting down.
  env.WriteConfig("learning_duration: 2h\n");
  env.Sql(
      "INSERT INTO state VALUES ('mode', 'learning'), "
      "('learning_started_at', '2026-01-10T08:30:00+05:30');");
  auto r = env.Run({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The hour is printed as stored, 08:30, not converted to 03:00 UTC or to the machine's own zone.
  EXPECT_THAT(r.out, HasSubstr("Learning started: 2026-01-10 08:30:00 ("));
  EXPECT_THAT(r.out, HasSubstr("\nRemaining: 0s\n"));
}

TEST(StatusCommand, UnreadableConfigWarnsAndUsesTheDefaultDuration) {
  AgentEnv env;
  env.InitDB();
  // A list where a duration belongs makes the parse fail. Status treats this as a warning: the
  // exit status stays 0 and the report is still printed.
  env.WriteConfig("learning_duration: [not, a, duration]\n");
  time_t before = time(nullptr);
  env.Sql("INSERT INTO state VALUES ('mode', 'learning'), ('learning_started_at', '" +
          rfc3339FromNow(-3600) + "');");
  auto r = env.Run({"status"});
  time_t after = time(nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Warning: could not load config " + env.ConfigDir() +
                               "/config.yaml: parse config: "));
  EXPECT_THAT(r.err, HasSubstr("; remaining time uses the default learning duration\n"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nRemaining: ([0-9hms]+)\n"))) << r.out;
  // 72 hours less the hour, and less what the two commands took.
  long remaining = durationSeconds(m[1]);
  // The row is at least an hour old when status reads it, so 71 hours, 255600 seconds, is the
  // upper bound. The lower bound gives way by the measured run time and one second for rounding.
  EXPECT_LE(remaining, 71 * 3600) << r.out;
  EXPECT_GE(remaining, 71 * 3600 - (after - before) - 1) << r.out;
}

TEST(StatusCommand, MonitoringWithBaselines) {
  AgentEnv env;
  env.InitDB();
  // The baseline rows cover two time forms: one with a +0100 zone, whose hour must stay 15, and
  // one with half a second, which must be dropped from the output.
  env.Sql(
      "INSERT INTO state VALUES ('mode', 'monitoring'), "
      "('learning_completed_at', '2026-03-01T15:05:09+01:00');"
      "INSERT INTO baseline VALUES ('process', '{}', 4320, '2026-02-26 14:00:00 +0000 UTC', "
      "'2026-03-01 15:05:09 +0100 CET');"
      "INSERT INTO baseline VALUES ('a_long_collector_name', '{}', 7, "
      "'2026-02-26 14:00:00 +0000 UTC', '2026-03-01 14:05:09.5 +0000 UTC');" +
      anomalyRow(1, "2026-03-01 16:00:00 +0000 UTC", "x"));
  auto r = env.Run({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Names are padded to 12 columns and followed by a space, so "process" gets six spaces. The
  // 21-character name overflows the column and is neither cut nor padded. Baselines appear in the
  // order they were inserted, not by name.
  EXPECT_THAT(r.out,
              MatchesRegex("Mode: monitoring\n"
                           "Monitoring since: 2026-03-01 15:05:09 \\([0-9hms]+ ago\\)\n"
                           "\n"
                           "Baselines:\n"
                           "  process      4320 snapshots, last updated 2026-03-01 15:05:09\n"
                           "  a_long_collector_name 7 snapshots, last updated "
                           "2026-03-01 14:05:09\n"
                           "\n"
                           "Anomalies: 1 total\n"));
}

TEST(StatusCommand, OtherModeTextIsPrintedEscaped) {
  AgentEnv env;
  env.InitDB();
  // char(27) is the escape byte that starts a terminal colour sequence. It must come out as the
  // four visible characters \x1b, so stored text cannot act on the terminal. A mode that is
  // neither learning nor monitoring gets no time line.
  env.Sql("INSERT INTO state VALUES ('mode', 'paused' || char(27) || '[31m');");
  auto r = env.Run({"status"});
  EXPECT_EQ(r.out, "Mode: paused\\x1b[31m\n\nAnomalies: 0 total\n");
}

TEST(AnomaliesList, LimitsAndPadding) {
  AgentEnv env;
  env.InitDB();
  EXPECT_EQ(env.Run({"anomalies", "list"}).out, "No anomalies detected.\n");
  std::string sql;
  for (int i = 0; i < 30; ++i) {
    char when[64];
    // The index becomes the minute, so a higher row number means a later time: row 29 is at 14:29
    // with port 8029 and must be listed first. The zero padding keeps text order and time order
    // the same.
    snprintf(when, sizeof when, "2026-03-01 14:%02d:00 +0000 UTC", i);
    // Only the newest row is marked synced, so the two-row listing at the end shows both markers.
    sql += anomalyRow(i, when, "New listening port: " + std::to_string(8000 + i) + " (srv)",
                      i == 29 ? 1 : 0);
  }
  env.Sql(sql);

  auto r = env.Run({"anomalies", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each anomaly takes one line, so counting newlines counts rows: 20 of the 30 are shown when no
  // limit is given.
  EXPECT_EQ(CountOf(r.out, "\n"), 20);
  // Severity is padded to 8 columns, collector to 12 and type to 20, each followed by one space.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "[S] 2026-03-01 14:29:00 high     network      new_listening_port   "
            "New listening port: 8029 (srv)\n");

  // A limit of -1 lists all 30 rows, and its leading dash must not be taken for another flag. A
  // limit of 0 lists none and prints the same single line as an empty database.
  struct {
    std::vector<std::string> args;
    int lines;
    std::string first;
  } cases[] = {
      {{"-n", "2"}, 2, "[S] 2026-03-01 14:29:00"},
      {{"--limit", "5"}, 5, "[S] 2026-03-01 14:29:00"},
      {{"-n", "-1"}, 30, "[S] 2026-03-01 14:29:00"},
      {{"--limit=0"}, 1, "No anomalies detected."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"anomalies", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto got = env.Run(args);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(CountOf(got.out, "\n"), c.lines) << c.args[0];
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(got.out.rfind(c.first, 0), 0u) << got.out;
  }
  auto two = env.Run({"anomalies", "list", "-n", "2"});
  EXPECT_EQ(two.out,
            "[S] 2026-03-01 14:29:00 high     network      new_listening_port   "
            "New listening port: 8029 (srv)\n"
            "[ ] 2026-03-01 14:28:00 high     network      new_listening_port   "
            "New listening port: 8028 (srv)\n");
}

TEST(AnomaliesList, HostTextIsEscapedOnTheTerminal) {
  AgentEnv env;
  env.InitDB();
  // The summary holds an escape byte, a bell and a line feed. Each must be shown as visible text;
  // a raw line feed would also split the row over two lines.
  env.Sql(
      "INSERT INTO anomalies VALUES ('a', 'process', 'new_process', 'medium', "
      "'New process: /tmp/x' || char(27) || ']0;pwned' || char(7) || char(10) || 'y', '{}', "
      "'2026-03-01 14:05:09 +0000 UTC', 0);");
  auto r = env.Run({"anomalies", "list"});
  EXPECT_EQ(r.out,
            "[ ] 2026-03-01 14:05:09 medium   process      new_process          "
            "New process: /tmp/x\\x1b]0;pwned\\x07\\ny\n");
}

TEST(BaselineCommands, ShowResetAndStatus) {
  AgentEnv env;
  env.InitDB();
  auto none = env.Run({"baseline", "show"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out,
            "No baselines computed yet.\n"
            "Baselines are computed after the learning period completes.\n");
  EXPECT_EQ(env.Run({"baseline", "show", "process"}).out,
            "No baseline for collector \"process\"\n");
  // The name is echoed inside quotes, so its own quote and line feed have to be escaped for the
  // message to stay on one line.
  EXPECT_EQ(env.Run({"baseline", "show", "we\"ird\n"}).out,
            "No baseline for collector \"we\\\"ird\\n\"\n");

  // Three baselines: one with an escape already in a key, one with a bare & in a value, and one
  // cut off in mid-object. The snapshot and anomaly rows are there for the reset further down,
  // which must delete the first and keep the second.
  env.Sql(
      "INSERT INTO state VALUES ('mode', 'monitoring'), "
      "('learning_started_at', '2026-02-26T14:00:00Z'), "
      "('learning_completed_at', '2026-03-01T14:00:00Z');"
      "INSERT INTO baseline VALUES ('process', "
      "'{\"binary_paths\":{\"/usr/bin/a\\u003cb\":true,\"/bin/sh\":true},"
      "\"parent_relationships\":{}}', 3, '2026-02-26 14:00:00 +0000 UTC', "
      "'2026-03-01 14:05:09 +0000 UTC');"
      "INSERT INTO baseline VALUES ('users', '{\"accounts\":{},\"x\":[1,\"a&b\"]}', 12, "
      "'2026-02-26 14:00:00 +0000 UTC', '2026-03-01 14:06:00 +0000 UTC');"
      "INSERT INTO baseline VALUES ('cron', '{\"broken\":', 1, "
      "'2026-02-26 14:00:00 +0000 UTC', '2026-03-01 14:06:00 +0000 UTC');"
      "INSERT INTO snapshots (collector, data_json) VALUES ('process', '{}');" +
      anomalyRow(1, "2026-03-01 16:00:00 +0000 UTC", "x"));

  // The short list needs only counts and times, so the cron baseline with its broken data is still
  // listed here. It fails only when shown by name.
  auto all = env.Run({"baseline", "show"});
  EXPECT_EQ(all.out,
            "process      3 snapshots, updated 2026-03-01 14:05:09\n"
            "users        12 snapshots, updated 2026-03-01 14:06:00\n"
            "cron         1 snapshots, updated 2026-03-01 14:06:00\n");
  auto process = env.Run({"baseline", "show", "process"});
  EXPECT_EQ(process.exit_code, 0);
  EXPECT_EQ(process.out,
            "Collector: process\n"
            "Snapshots: 3\n"
            "Data:\n"
            "{\n"
            "  \"binary_paths\": {\n"
            "    \"/usr/bin/a\\u003cb\": true,\n"
            "    \"/bin/sh\": true\n"
            "  },\n"
            "  \"parent_relationships\": {}\n"
            "}\n");
  EXPECT_EQ(env.Run({"baseline", "show", "users"}).out,
            "Collector: users\nSnapshots: 12\nData:\n"
            "{\n  \"accounts\": {},\n  \"x\": [\n    1,\n    \"a\\u0026b\"\n  ]\n}\n");
  // A stored baseline that is not JSON is an error naming the collector,
  // in both forms, never empty output with success.
  for (auto args : std::vector<std::vector<std::string>>{{"baseline", "show", "cron"},
                                                         {"baseline", "show", "cron", "--json"}}) {
    auto broken = env.Run(args);
    EXPECT_EQ(broken.exit_code, 1) << args.size();
    EXPECT_EQ(broken.out, "");
    EXPECT_THAT(broken.err, HasSubstr("Error: get baseline: stored baseline of collector "
                                      "\"cron\" is not valid JSON\n"));
  }

  auto two = env.Run({"baseline", "show", "a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_THAT(two.err, HasSubstr("accepts at most 1 arg(s), received 2"));

  auto reset = env.Run({"baseline", "reset"});
  EXPECT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out, "Baseline reset. Learning will restart on next 'quorvik start'.\n");
  // Baselines and snapshots are gone, but the anomaly history survives. The two time keys are
  // blanked, not deleted, and the mode is back to learning.
  EXPECT_EQ(env.Sql("SELECT count(*) FROM baseline; SELECT count(*) FROM snapshots; "
                    "SELECT count(*) FROM anomalies; SELECT key || '=' || value FROM state "
                    "ORDER BY key;"),
            "0\n0\n1\nlearning_completed_at=\nlearning_started_at=\nmode=learning\n");
  // With its start time blanked, learning is reported without the start and remaining lines, and
  // this is not counted as a failure.
  EXPECT_EQ(env.Run({"status"}).out, "Mode: learning\n\nAnomalies: 1 total\n");
  // A second reset on an empty store prints the same line.
  EXPECT_EQ(env.Run({"baseline", "reset"}).out,
            "Baseline reset. Learning will restart on next 'quorvik start'.\n");
}

// Overwrites the first page of table `name` and of each of its indexes
// with bytes no b-tree page has, as a damaged disk would. The sqlite3 shell
// has checkpointed its log.
void damageTable(AgentEnv& env, const std::string& name) {
  // sqlite_master has one row for the table and one for each index under the same tbl_name, so
  // this yields all their root pages, one per line. It is read before the damage, while the file
  // is still whole.
  std::istringstream roots(
      env.Sql("SELECT rootpage FROM sqlite_master WHERE tbl_name = '" + name + "';"));
  long page_size = std::stol(env.Sql("PRAGMA page_size;"));
  // Pages still held in a write-ahead log would be read in place of those in the main file and
  // hide the damage. A failure here leaves only this helper, not the test that called it.
  ASSERT_FALSE(std::filesystem::exists(env.DBPath() + "-wal"));
  // Opening for both reading and writing keeps the existing contents; output mode alone would
  // empty the file.
  std::fstream f(env.DBPath(), std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(64, '\xff');
  for (long root = 0; roots >> root;) {
    // SQLite numbers pages from 1, so with 4096-byte pages root page 5 starts at byte 16384.
    f.seekp((root - 1) * page_size);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

TEST(StatusCommand, ReadFailuresShowAsUnavailableAndFail) {
  AgentEnv env;
  env.InitDB();
  // Two separate faults are set up: a start time that cannot be parsed and, below, an unreadable
  // table. The row has to go in before the damage, since the insert needs the table intact.
  env.Sql("INSERT INTO state VALUES ('mode', 'learning'), ('learning_started_at', 'soon');" +
          anomalyRow(1, "2026-03-01 16:00:00 +0000 UTC", "x"));
  damageTable(env, "anomalies");

  auto r = env.Run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  // One failed read does not stop the others. The mode still prints, and each part that failed
  // says why in its own place.
  EXPECT_THAT(r.out, MatchesRegex("Mode: learning\n"
                                  "Learning started: unavailable \\(stored text \"soon\" is "
                                  "not a time\\)\n\n"
                                  "Anomalies: unavailable \\(.*quorvik.db: database disk image "
                                  "is malformed \\(11\\)\\)\n"));
  EXPECT_THAT(r.err, HasSubstr("Error: status incomplete: could not read the learning start "
                               "time, the anomalies\n"));

  auto j = env.Run({"status", "--json"});
  EXPECT_EQ(j.exit_code, 1);
  // The JSON form keeps the keys and gives them null, so a reader can tell "unknown" from a count
  // of 0. The reasons go to the error output and leave the JSON intact.
  EXPECT_THAT(j.out, HasSubstr("\"learning_started_at\":null"));
  EXPECT_THAT(j.out, HasSubstr("\"anomaly_count\":null}"));
  EXPECT_THAT(j.err, HasSubstr("Warning: anomaly_count unavailable ("));
  EXPECT_THAT(j.err, HasSubstr("Warning: learning_started_at unavailable (stored text "
                               "\"soon\" is not a time)\n"));
}

TEST(AnomaliesList, RowWithAnUnreadableTimeIsStillListed) {
  AgentEnv env;
  env.InitDB();
  env.Sql(anomalyRow(1, "2026-03-01 16:00:00 +0000 UTC", "New listening port: 1") +
          anomalyRow(2, "yesterday", "New listening port: 2"));
  auto r = env.Run({"anomalies", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // "yesterday" comes first, which fits a newest-first order by stored text, where y sorts after
  // 2. It is padded to the 19 columns of a normal time so the later columns still line up.
  EXPECT_EQ(r.out,
            "[ ] yesterday           high     network      new_listening_port   "
            "New listening port: 2\n"
            "[ ] 2026-03-01 16:00:00 high     network      new_listening_port   "
            "New listening port: 1\n");
  EXPECT_EQ(r.err,
            "Warning: anomaly id-2: stored time \"yesterday\" is not a time; shown as stored\n");
  auto j = env.Run({"anomalies", "list", "--json"});
  EXPECT_EQ(j.exit_code, 0) << j.err;
  EXPECT_THAT(j.out, HasSubstr("\"detected_at\":\"yesterday\""));
}

// The reporting commands read a database whose directory they may not
// write (a read-only mount here, which binds root too).
TEST(ReportCommands, ReadFromADataDirectoryTheyCannotWrite) {
  // Root is needed for the mount, yet root ignores permission bits, so clearing write permission
  // on the directory would not stop it from writing. A read-only mount does.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private read-only mount";
  AgentEnv env;
  env.InitDB();
  env.Sql("INSERT INTO state VALUES ('mode', 'monitoring');" +
          anomalyRow(1, "2026-03-01 16:00:00 +0000 UTC", "New listening port: 1"));
  // Inside the script, $0 is the data directory and $1 the binary. `args` is pasted in unquoted so
  // that "anomalies list" splits into two words; it must therefore hold only plain words. The
  // mount lives in the private namespace of this one run, so every call sets it up again.
  auto ro = [&](const std::string& args) {
    return testutil::Run(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\" " + args, env.DataDir(), QUORVIK_BINARY},
        [&] {
          testutil::RunOptions o;
          o.env = env.env();
          return o;
        }());
  };
  // A harmless command run first separates a machine that refuses such mounts, which skips the
  // test, from a real failure of the commands below.
  auto probe = ro("help");
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mounts here: " << probe.err;
  auto status = ro("status");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Mode: monitoring\n\nAnomalies: 1 total\n");
  auto list = ro("anomalies list");
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("New listening port: 1\n"));
  auto show = ro("baseline show");
  EXPECT_EQ(show.exit_code, 0) << show.err;
  // Writing stays refused, with the database named.
  auto reset = ro("baseline reset");
  // This is the counterpart to the reads above: under the same mount, a command that has to change
  // the database fails and does not report success.
  EXPECT_EQ(reset.exit_code, 1);
  EXPECT_THAT(reset.err, HasSubstr(env.DBPath()));
}

TEST(ReportCommands, MissingDataDirectory) {
  AgentEnv env;
  // No data directory is created, so each command must fail while opening the storage, including
  // the two that only read.
  for (auto args : std::vector<std::vector<std::string>>{
           {"anomalies", "list"}, {"baseline", "show"}, {"baseline", "reset"}}) {
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("Error: open storage: migrate: "));
  }
}

}  // namespace
}  // namespace quorvik::e2e

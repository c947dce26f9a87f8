// What fleet tooling reads of a running agent: the metrics file scraped by
// a real textfile collector, and log lines in the JSON form, each parsed by
// Debian's Python json module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/agent_env.h"
#include "testutil/node_exporter.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks every line of a JSON-form log with Python: one object per line
// with "time" (RFC 3339, six fractional digits and a zone), "level" and
// "msg", and on anomaly lines the anomaly with the keys the cloud message
// uses. Prints "ok <lines> <anomalies>" or the first fault.
constexpr const char* kCheckJsonLog = R"PY(
import json, re, sys
keys = ["anomaly_type", "collector", "details", "detected_at", "id", "severity", "summary", "synced"]
lines = anomalies = 0
for raw in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(raw)
    lines += 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)", o["time"]), o
    assert o["level"] in ("info", "warning", "error"), o
    assert isinstance(o["msg"], str), o
    if "anomaly" in o:
        anomalies += 1
        a = o["anomaly"]
        assert sorted(a) == keys, sorted(a)
        assert o["level"] == "warning", o
        assert o["msg"] == "[ANOMALY] %s | %s | %s: %s" % (a["severity"], a["collector"], a["anomaly_type"], a["summary"]), o
        assert isinstance(a["details"], dict), a
    else:
        assert sorted(o) == ["level", "msg", "time"], sorted(o)
print("ok", lines, anomalies)
)PY";

TEST(FleetSignals, JsonLogAndMetricsScrapedByNodeExporter) {
  AgentEnv env;
  std::string watched = env.dir().WriteFile("etc/watched.conf", "PermitRootLogin no\n");
  std::string textfile = env.dir().Join("textfile");
  std::filesystem::create_directories(textfile);
  env.WriteConfig(
      "scan_interval: 1s\nlearning_duration: 2s\n"
      "collectors:\n    processes: false\n    network: false\n    cron: false\n"
      "    users: false\n"
      "filesystem:\n    watch_paths:\n        - " +
      watched +
      "\n"
      "logging:\n    format: json\n"
      "metrics:\n    textfile_dir: " +
      textfile + "\n");
  auto agent = env.Start({"-v"});
  ASSERT_TRUE(agent->WaitForLog("\"msg\":\"Switched to monitoring mode.\"")) << agent->Log();
  {
    std::ofstream f(watched, std::ios::trunc);
    f << "PermitRootLogin yes\n";
  }
  ASSERT_TRUE(agent->WaitForLog("config_changed: Config changed: " + watched)) << agent->Log();
  // One more scan, so the file shows the scan that found the anomaly.
  int scans = CountOf(agent->Log(), "[filesystem] snapshot saved");
  ASSERT_TRUE(agent->WaitForLog("[filesystem] snapshot saved", scans + 1)) << agent->Log();

  if (testutil::NodeExporter::Available()) {
    testutil::NodeExporter exporter(textfile);
    std::string m = exporter.Scrape();
    EXPECT_THAT(m, HasSubstr("\nnode_textfile_scrape_error 0\n")) << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_mode{mode=\"monitoring\"} 1\n")) << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_anomalies_total{collector=\"filesystem\",severity=\"high\","
                             "type=\"config_changed\"} 1\n"))
        << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_anomalies_stored 1\n")) << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_learning_remaining_seconds 0\n")) << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_collector_errors_total{collector=\"filesystem\"} 0\n"))
        << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_cloud_connected 0\n")) << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_scan_duration_seconds{collector=\"filesystem\"} ")) << m;
    EXPECT_THAT(m, HasSubstr("\nquorvik_last_scan_timestamp_seconds ")) << m;
  } else {
    ADD_FAILURE() << "prometheus-node-exporter is missing (scripts/setup installs it)";
  }
  EXPECT_EQ(agent->Stop(), 0);

  std::string log_path = env.dir().Join("agent.json.log");
  {
    std::ofstream f(log_path);
    f << agent->Log();
  }
  testutil::RunOptions opts;
  opts.env = env.env();
  auto check = testutil::Run({"/usr/bin/python3", "-c", kCheckJsonLog, log_path}, opts);
  EXPECT_EQ(check.exit_code, 0) << check.err << agent->Log();
  EXPECT_THAT(check.out, testing::MatchesRegex("ok [0-9]+ 1\n")) << check.out;
  EXPECT_THAT(agent->Log(),
              HasSubstr("\"msg\":\"Metrics: writing " + textfile + "/quorvik.prom\""));
}

TEST(FleetSignals, MissingMetricsDirectoryIsLoggedOnceAndScansGoOn) {
  AgentEnv env;
  std::string textfile = env.dir().Join("no-such-dir");
  env.WriteConfig(
      "scan_interval: 1s\n"
      "collectors:\n    processes: false\n    network: false\n    cron: false\n"
      "    users: false\n"
      "metrics:\n    textfile_dir: " +
      textfile + "\n");
  auto agent = env.Start({"-v"});
  ASSERT_TRUE(agent->WaitForLog("[filesystem] snapshot saved", 3)) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  std::string log = agent->Log();
  EXPECT_EQ(CountOf(log, "Metrics: cannot write " + textfile + "/quorvik.prom: "), 1) << log;
  // The text form stays the text form.
  EXPECT_THAT(log, Not(HasSubstr("{\"time\""))) << log;
}

}  // namespace
}  // namespace quorvik::e2e

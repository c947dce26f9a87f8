// `quorvik start` end to end against persistence an intruder leaves behind:
// a unit file dropped into a watched directory after learning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/agent_env.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Puts a whole file into place at once, as an installer does, so no scan
// can hash it half written.
std::string dropFile(AgentEnv& env, const std::string& rel, const std::string& content) {
  std::string staged = env.dir().WriteFile("staging/file", content);
  std::string path = env.dir().Join(rel);
  std::filesystem::rename(staged, path);
  return path;
}

// Only the filesystem collector runs, over a sandboxed unit directory.
void writeUnitDirConfig(AgentEnv& env, const std::string& units, const std::string& extra) {
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    processes: false\n    network: false\n"
      "    cron: false\n    users: false\nfilesystem:\n    watch_paths:\n        - " +
      units + "/\n" + extra);
}

TEST(NewFileEndToEnd, UnitDroppedIntoAWatchedDirectoryIsReportedOnce) {
  AgentEnv env;
  std::string units = env.dir().Join("etc/systemd/system");
  env.dir().WriteFile("etc/systemd/system/sshd.service", "[Service]\nExecStart=/usr/sbin/sshd\n");
  writeUnitDirConfig(env, units, "");
  auto agent = env.Start({"-v", "--learning-duration", "2s"});
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();

  int scans = CountOf(agent->Log(), "[filesystem] snapshot saved");
  std::string unit = dropFile(env, "etc/systemd/system/update-helper.service",
                              "[Service]\nExecStart=/tmp/.x/helper\n");
  const std::string line = "[ANOMALY] high | filesystem | new_file: New file: " + unit + "\n";
  ASSERT_TRUE(agent->WaitForLog(line)) << agent->Log();
  // The scan that saw it reported it; later scans within the hour do not.
  ASSERT_TRUE(agent->WaitForLog("[filesystem] snapshot saved", scans + 4)) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  std::string log = agent->Log();
  EXPECT_EQ(CountOf(log, line), 1) << log;
  EXPECT_EQ(CountOf(log, "[ANOMALY]"), 1) << log;

  EXPECT_EQ(env.Sql("SELECT anomaly_type, severity, summary FROM anomalies;"),
            "new_file|high|New file: " + unit + "\n");
  std::string details = env.Sql("SELECT details_json FROM anomalies;");
  EXPECT_THAT(details,
              ::testing::MatchesRegex(
                  "\\{\"current_mod_time\":\"[0-9T:.+Z-]+\",\"current_sha256\":\"[0-9a-f]{64}\","
                  "\"current_size\":35,\"path\":\"" +
                  unit + "\"\\}\n"));
}

TEST(NewFileEndToEnd, SwitchedOffReportsNothing) {
  AgentEnv env;
  std::string units = env.dir().Join("etc/systemd/system");
  env.dir().WriteFile("etc/systemd/system/sshd.service", "[Service]\n");
  writeUnitDirConfig(env, units, "    report_new_files: false\n");
  auto agent = env.Start({"-v", "--learning-duration", "2s"});
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();
  int scans = CountOf(agent->Log(), "[filesystem] snapshot saved");
  dropFile(env, "etc/systemd/system/update-helper.service", "[Service]\n");
  ASSERT_TRUE(agent->WaitForLog("[filesystem] snapshot saved", scans + 3)) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  EXPECT_THAT(agent->Log(), Not(HasSubstr("[ANOMALY]")));
  EXPECT_EQ(env.Sql("SELECT count(*) FROM anomalies;"), "0\n");
}

}  // namespace
}  // namespace quorvik::e2e

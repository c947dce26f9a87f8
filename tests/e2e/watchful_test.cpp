// The agent under faults, end to end: a second agent on the same database,
// a write lock held by another process, a disk that fills up. Each scan
// must still look at what it collected, report it, and keep its pace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "e2e/agent_env.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

// The seconds since midnight of every log line that holds `needle`.
std::vector<int> lineTimes(const std::string& log, const std::string& needle) {
  std::vector<int> out;
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d (\d\d):(\d\d):(\d\d) (.*)$)");
  size_t p = 0;
  while (p < log.size()) {
    size_t end = log.find('\n', p);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(p, end - p);
    std::smatch m;
    if (line.find(needle) != std::string::npos && std::regex_match(line, m, kLine)) {
      out.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]));
    }
    p = end + 1;
  }
  return out;
}

TEST(AgentInstances, SecondStartOnTheSameDatabaseFailsAtOnce) {
  AgentEnv env;
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    processes: false\n    network: false\n"
      "    filesystem: false\n    cron: false\n    users: false\n");
  auto first = env.Start();
  ASSERT_TRUE(first->WaitForLog("Active collectors: 0")) << first->Log();

  auto second = env.Run({"start"}, 20);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("\nError: another quorvik agent is running on " + env.DBPath() +
                                    " (pid " + std::to_string(first->pid()) + ")\n"));
  EXPECT_THAT(second.err, Not(HasSubstr("quorvik starting")));

  // The reporting commands take no lock.
  auto status = env.Run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Mode: learning\n"));

  // The lock goes with the agent: the next start runs.
  EXPECT_EQ(first->Stop(), 0);
  auto third = env.Start();
  EXPECT_TRUE(third->WaitForLog("Active collectors: 0")) << third->Log();
  EXPECT_EQ(third->Stop(), 0);
}

// Another process holds the write lock for many seconds: the scans keep
// their interval, and each still checks what it collected.
TEST(AgentUnderFaults, HeldWriteLockKeepsTheIntervalAndDetects) {
  AgentEnv env;
  std::string watched = env.dir().WriteFile("etc/watched.conf", "a\n");
  env.WriteConfig(
      "scan_interval: 2s\ncollectors:\n    processes: false\n    network: false\n"
      "    cron: false\n    users: false\nfilesystem:\n    watch_paths:\n        - " +
      watched + "\n");
  auto agent = env.Start({"--learning-duration", "1s"});
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();

  // sqlite3 takes the lock, says so, and keeps it until its input ends:
  // when the test creates the release file (or after 90 s at most).
  const std::string release = env.dir().Join("release-lock");
  AgentProcess holder(
      {"/bin/sh", "-c",
       "i=0; while [ ! -e \"$1\" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); "
       "done | /usr/bin/sqlite3 -bail -cmd '.timeout 10000' -cmd 'BEGIN IMMEDIATE;' -cmd "
       "'INSERT INTO state VALUES (\"held\", \"1\");' -cmd '.print held' \"$0\"",
       env.DBPath(), release},
      env.env(), env.dir().Join("holder.log"));
  ASSERT_TRUE(holder.WaitForLog("held\n")) << holder.Log();
  writeText(watched, "b\n");
  const std::string line =
      "[ANOMALY] high | filesystem | config_changed: Config changed: " + watched + "\n";
  ASSERT_TRUE(agent->WaitForLog(line, 1, 60)) << agent->Log();
  ASSERT_TRUE(
      agent->WaitForLog("[filesystem] save error: " + env.DBPath() + ": database is locked", 4, 60))
      << agent->Log();
  std::string log = agent->Log();
  EXPECT_THAT(log, HasSubstr("Detection ran on unsaved snapshots: filesystem\n"));
  EXPECT_THAT(log, HasSubstr("[filesystem] save anomaly error: " + env.DBPath() +
                             ": database is locked (5) (SQLITE_BUSY)\n"));
  std::vector<int> scans =
      lineTimes(log, "[filesystem] save error: " + env.DBPath() + ": database is locked");
  ASSERT_GE(scans.size(), 4u) << log;
  for (size_t i = 1; i < scans.size(); ++i) {
    EXPECT_LE(scans[i] - scans[i - 1], 3) << "scan " << i << "\n" << log;
  }
  EXPECT_EQ(agent->Stop(), 0);
  env.dir().WriteFile("release-lock", "");
  EXPECT_EQ(holder.Wait(), 0) << holder.Log();
  EXPECT_EQ(env.Sql("SELECT count(*) FROM anomalies;"), "0\n");
}

// The data directory on a small file system that fills up while the agent
// monitors: what it finds is still logged.
TEST(AgentUnderFaults, FullDiskStillLogsWhatItFinds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  AgentEnv env;
  std::string watched = env.dir().WriteFile("etc/watched.conf", "a\n");
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    processes: false\n    network: false\n"
      "    cron: false\n    users: false\nfilesystem:\n    watch_paths:\n        - " +
      watched + "\n");
  std::filesystem::create_directories(env.DataDir());
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$1\" && "
                                   "exec \"$2\" start --learning-duration 1s",
                                   "sh",
                                   env.DataDir(),
                                   QUORVIK_BINARY};
  AgentProcess agent(argv, env.env(), env.dir().Join("agent.log"));
  ASSERT_TRUE(agent.WaitForLog("Switched to monitoring mode.")) << agent.Log();

  // The agent's data directory as the agent sees it, inside its namespace.
  std::string filler = "/proc/" + std::to_string(agent.pid()) + "/root" + env.DataDir() + "/fill";
  {
    std::ofstream f(filler, std::ios::binary);
    ASSERT_TRUE(f.good()) << filler;
    std::string block(4096, 'x');
    for (int i = 0; i < 1024 && f.good(); ++i) f.write(block.data(), block.size());
  }
  writeText(watched, "b\n");
  const std::string line =
      "[ANOMALY] high | filesystem | config_changed: Config changed: " + watched + "\n";
  ASSERT_TRUE(agent.WaitForLog(line, 1, 15)) << agent.Log();
  std::string log = agent.Log();
  EXPECT_THAT(log, HasSubstr("[filesystem] save anomaly error: "));
  EXPECT_THAT(log, HasSubstr("Detection ran on unsaved snapshots: filesystem\n"));
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace quorvik::e2e

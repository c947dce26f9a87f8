// The exec watch end to end: the built binary, as root, sees programs that
// start and end between two scans, learns them while learning and reports
// a new one at the next monitoring scan; without the capability it says so
// once and scans as before.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/agent_env.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs `path arg` to its end (about a millisecond for a copy of true).
void runOnce(const std::string& path, const std::string& arg) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
}

std::string copyProgram(AgentEnv& env, const std::string& rel, const char* from = "/bin/true") {
  std::string path = env.dir().Join(rel);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(from, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The targets of the descriptors that process `pid` holds open.
std::string openFiles(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char buf[4096];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    if (n > 0) out += std::string(buf, n) + "\n";
  }
  closedir(d);
  return out;
}

bool canWatchExecs() { return geteuid() == 0; }

TEST(ExecWatchStart, ReportsAProgramThatLivedOnlyBetweenScans) {
  if (!canWatchExecs()) GTEST_SKIP() << "the exec watch needs root";
  AgentEnv env;
  std::string fds_seen_by_child = env.dir().Join("child-fds");
  env.WriteBin("last", "#!/bin/sh\nls -l /proc/$$/fd > " + fds_seen_by_child + " 2>&1\n");
  env.WriteConfig("scan_interval: 1s\n");
  std::string known = copyProgram(env, "tools/known-tool");
  // It lives a fifth of a second: long enough for its parent to be read
  // while it runs on a loaded machine, short enough to fall between scans.
  std::string fresh = copyProgram(env, "drop/fresh-tool", "/bin/sleep");

  auto agent = env.Start({"-v", "--learning-duration", "3s"});
  ASSERT_TRUE(agent->WaitForLog("[users] snapshot saved")) << agent->Log();
  EXPECT_THAT(agent->Log(), Not(HasSubstr("Exec watch")));
  // Runs while learning, always between two scans.
  runOnce(known, "--during-learning");
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();
  int scans = CountOf(agent->Log(), "[users] snapshot saved");
  ASSERT_TRUE(agent->WaitForLog("[users] snapshot saved", scans + 1)) << agent->Log();

  // Both end long before the next scan.
  runOnce(fresh, "0.2");
  runOnce(known, "--again");
  const std::string anomaly = "[ANOMALY] medium | process | new_process: New process: " + fresh;
  ASSERT_TRUE(agent->WaitForLog(anomaly)) << agent->Log();
  ASSERT_TRUE(agent->WaitForLog("[users] snapshot saved", scans + 3)) << agent->Log();
  std::string log = agent->Log();
  EXPECT_EQ(CountOf(log, anomaly), 1) << log;
  EXPECT_THAT(log, Not(HasSubstr("New process: " + known)));
  EXPECT_THAT(log, Not(HasSubstr("events lost")));

  // The stored snapshot lists it as an executable that has ended; running
  // processes carry no such key.
  std::string rows = env.Sql(
      "SELECT data_json FROM snapshots WHERE collector = 'process' AND data_json LIKE "
      "'%fresh-tool%';");
  EXPECT_THAT(rows, HasSubstr("\"binary_path\":\"" + fresh + "\",\"name\":\"fresh-tool\""));
  EXPECT_THAT(rows, HasSubstr("\"exited\":true"));
  EXPECT_THAT(rows, Not(HasSubstr("\"exited\":false")));
  std::string details =
      env.Sql("SELECT details_json FROM anomalies WHERE summary = 'New process: " + fresh + "';");
  // This test started it, and is still running.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_THAT(details, HasSubstr("\"parent_path\":\"" + self + "\""));

  // No descriptor of an executed file is left open in the agent, and the
  // agent's own children inherit none of the watch's descriptors.
  EXPECT_THAT(openFiles(agent->pid()), Not(HasSubstr("fresh-tool")));
  std::string child_fds = testutil::ReadFileOrEmpty(fds_seen_by_child);
  EXPECT_THAT(child_fds, Not(HasSubstr("fanotify")));
  EXPECT_THAT(child_fds, Not(HasSubstr("eventfd")));
  EXPECT_EQ(agent->Stop(), 0);
  EXPECT_THAT(agent->Log(), HasSubstr("quorvik stopped."));
}

TEST(ExecWatchStart, WithoutTheCapabilityLogsOnceAndScansAsBefore) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to drop the capability";
  }
  AgentEnv env;
  env.WriteConfig("scan_interval: 1s\n");
  AgentProcess agent({"/usr/bin/setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin",
                      "--", QUORVIK_BINARY, "start", "-v"},
                     env.env(), env.dir().Join("agent.log"));
  ASSERT_TRUE(agent.WaitForLog("[users] snapshot saved", 3)) << agent.Log();
  std::string log = agent.Log();
  const std::string line =
      "Exec watch unavailable: fanotify_init: Operation not permitted; programs that start and "
      "end between scans are not seen\n";
  EXPECT_EQ(CountOf(log, line), 1) << log;
  EXPECT_LT(log.find("Active collectors: 5"), log.find(line));
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace quorvik::e2e

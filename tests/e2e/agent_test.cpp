// `quorvik start` end to end: the log of a first start, learning and the
// switch to monitoring, real departures detected from the host, signals,
// readers in other processes, and the refusals before the store is opened.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "e2e/agent_env.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The position of `needle` in `hay`, npos when absent.
size_t at(const std::string& hay, const std::string& needle) { return hay.find(needle); }

// Each row gives one bad duration, in the config or on the command line, and expects exit status 1
// with the matching message. Where the flag is the bad part, the config holds a valid interval, so
// only the flag can be the cause.
TEST(StartCommand, RefusesBadSettingsBeforeOpeningTheStore) {
  struct {
    std::string config;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"scan_interval: 1s\n",
       {"--learning-duration", "abc"},
       "Error: invalid learning duration \"abc\": time: invalid duration \"abc\"\n"},
      {"scan_interval: \"0\"\n", {}, "Error: invalid scan interval 0s: must be at least 1s\n"},
      {"scan_interval: -1m\n", {}, "Error: invalid scan interval -1m0s: must be at least 1s\n"},
      {"scan_interval: 1ns\n", {}, "Error: invalid scan interval 1ns: must be at least 1s\n"},
      {"scan_interval: 999ms\n", {}, "Error: invalid scan interval 999ms: must be at least 1s\n"},
      {"learning_duration: -1h\n",
       {},
       "Error: invalid learning duration -1h0m0s: must not be negative\n"},
      {"scan_interval: 1s\n",
       {"--learning-duration", "-5m"},
       "Error: invalid learning duration -5m0s: must not be negative\n"},
      // A sum past the 64-bit range is an error, not a wrapped-round 1h.
      {"scan_interval: 9223372036854775808ns9223372036854775808ns1h\n",
       {},
       "Error: load config: parse config: yaml: line 1: invalid duration for \"scan_interval\": "
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns1h\"\n"},
      {"scan_interval: 1s\n",
       {"--learning-duration", "9223372036854775807ns1ns"},
       "Error: invalid learning duration \"9223372036854775807ns1ns\": time: invalid duration "
       "\"9223372036854775807ns1ns\"\n"},
  };
  for (const auto& c : cases) {
    AgentEnv env;
    env.WriteConfig(c.config);
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    // WriteConfig creates the directory above this one but not the data directory itself, so its
    // absence shows that the refusal came before any store was set up.
    EXPECT_FALSE(std::filesystem::exists(env.DataDir())) << c.error;
  }
}

// One agent goes through its whole life: learn, compute baselines, switch, report three departures
// once, stop, and start again on the same database. The steps build on each other, so a failed
// wait ends the test and prints the log.
TEST(StartCommand, LearnsSwitchesAndDetectsRealDepartures) {
  AgentEnv env;
  std::string watched = env.dir().WriteFile("etc/watched.conf", "PermitRootLogin no\n");
  env.WriteConfig("scan_interval: 1s\nlearning_duration: 1h\nfilesystem:\n    watch_paths:\n" +
                  std::string("        - ") + watched + "\n");
  // Taken before the start and again after status has returned, so the two times enclose both the
  // start of learning and the moment at which status reads the clock.
  time_t before = time(nullptr);
  auto agent = env.Start({"-v", "--learning-duration", "3s"});
  // users comes last of the five collectors in a scan, so its line means that the first scan has
  // saved all its snapshots.
  ASSERT_TRUE(agent->WaitForLog("[users] snapshot saved")) << agent->Log();

  auto status = env.Run({"status"});
  time_t after = time(nullptr);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // status reads the configured duration (1h), not this run's override:
  // learning started since the agent did, and what is left adds up to it.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(status.out, m,
                       std::regex("Mode: learning\n"
                                  "Learning started: [0-9-]+ [0-9:]+ \\(([0-9hms]+) ago\\)\n"
                                  "Remaining: ([0-9hms]+)\n"
                                  "\n"
                                  "Anomalies: 0 total\n")))
      << status.out;
  long elapsed = durationSeconds(m[1]);
  long remaining = durationSeconds(m[2]);
  EXPECT_GE(elapsed, 0) << status.out;
  EXPECT_LE(elapsed, after - before + 1) << status.out;
  // With 2s elapsed, 59m58s or 3598 seconds should be left, which adds up to the configured 3600.
  // One second of slack covers the separate rounding of the two.
  EXPECT_LE(std::labs(elapsed + remaining - 3600), 1) << status.out;

  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();
  std::string log = WithoutStamps(agent->Log());
  // rfind with position 0 can match only at the start, so the result is 0 or npos: this compares
  // the beginning of the log, whatever follows.
  EXPECT_EQ(log.rfind("Config: " + env.ConfigDir() +
                          "/config.yaml\n"
                          "quorvik starting in learning mode (scan interval: 1s)\n"
                          "Learning duration: 3s\n"
                          "Active collectors: 5\n"
                          "No kavrin secret found — running in local-only mode (no cloud sync)\n"
                          "[process] snapshot saved\n"
                          "[network] snapshot saved\n"
                          "[filesystem] snapshot saved\n"
                          "[cron] snapshot saved\n"
                          "[users] snapshot saved\n",
                      0),
            0u)
      << log;
  // The three lines must be adjacent, since the switch comes right after the last snapshot of a
  // scan.
  EXPECT_THAT(log, HasSubstr("[users] snapshot saved\n"
                             "Learning period complete. Computing baselines...\n"
                             "Switched to monitoring mode.\n"));
  // The switch scan itself detects nothing. Later scans may already report
  // processes of tests running alongside this one, so only the log up to the
  // switch is checked.
  std::string until_switch = log.substr(0, log.find("Switched to monitoring mode.\n"));
  EXPECT_THAT(until_switch, Not(HasSubstr("[ANOMALY]")));
  // The switch must also be in the database, where a restart will find it, with as many baselines
  // as there are active collectors. Sql appends the shell's standard error, so a failed query
  // cannot pass for a result.
  EXPECT_EQ(env.Sql("SELECT value FROM state WHERE key = 'mode';"), "monitoring\n");
  EXPECT_EQ(env.Sql("SELECT count(*) FROM baseline;"), "5\n");

  // Three departures: a new executable, a new loopback listener, a changed
  // watched file.
  std::filesystem::create_directories(env.dir().Join("newbin"));
  // A copy of a known program under a new path counts as a new executable. The argument 60 keeps
  // it alive over the scans that have to see it.
  std::string sleeper = env.dir().Join("newbin/qv-sleeper");
  std::filesystem::copy_file("/bin/sleep", sleeper);
  Child child(sleeper, "60");
  // Close-on-exec keeps the socket out of the programs that are run further down.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initialiser, so the kernel picks a free one, and getsockname
  // reads back which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  {
    std::ofstream f(watched, std::ios::trunc);
    f << "PermitRootLogin yes\n";
  }

  const std::string process_line =
      "[ANOMALY] medium | process | new_process: New process: " + sleeper + "\n";
  // The text runs up to the opening bracket so that the number is matched whole: port 4040 cannot
  // match a line about 40401.
  const std::string port_line =
      "[ANOMALY] high | network | new_listening_port: New listening "
      "port: " +
      std::to_string(port) + " (";
  const std::string file_line =
      "[ANOMALY] high | filesystem | config_changed: Config changed: " + watched + "\n";
  // The departures may be reported in different scans. Each wait searches the whole log, so the
  // order of these three does not matter.
  ASSERT_TRUE(agent->WaitForLog(process_line)) << agent->Log();
  ASSERT_TRUE(agent->WaitForLog(port_line)) << agent->Log();
  ASSERT_TRUE(agent->WaitForLog(file_line)) << agent->Log();
  // Two more scans: the same departures are not reported again within the hour.
  int scans = CountOf(agent->Log(), "[users] snapshot saved");
  // The first of the two may end a scan that was already running, so the second is needed for a
  // full scan after the reports.
  ASSERT_TRUE(agent->WaitForLog("[users] snapshot saved", scans + 2)) << agent->Log();
  log = WithoutStamps(agent->Log());
  EXPECT_EQ(CountOf(log, process_line), 1) << log;
  EXPECT_EQ(CountOf(log, port_line), 1) << log;
  EXPECT_EQ(CountOf(log, file_line), 1) << log;

  // The same three must be stored and listed as padded table rows. A limit is given because other
  // processes on the host may have added more rows than the default 20.
  auto list = env.Run({"anomalies", "list", "-n", "-1"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(CountOf(list.out,
                    " medium   process      new_process          New process: " + sleeper + "\n"),
            1)
      << list.out;
  EXPECT_EQ(CountOf(list.out, " high     network      new_listening_port   New listening port: " +
                                  std::to_string(port) + " ("),
            1)
      << list.out;
  EXPECT_EQ(CountOf(list.out, " high     filesystem   config_changed       Config changed: " +
                                  watched + "\n"),
            1)
      << list.out;

  // Stop sends SIGTERM and waits: 0 is a normal exit, where death by the signal would give -1 and
  // an agent still running after 30 seconds -2.
  EXPECT_EQ(agent->Stop(), 0);
  EXPECT_THAT(WithoutStamps(agent->Log()), HasSubstr("Shutting down...\nquorvik stopped.\n"));

  // A restart stays in monitoring, logs no learning duration and finds the
  // departures already reported within the hour.
  auto again = env.Start({"-v"});
  ASSERT_TRUE(again->WaitForLog("[users] snapshot saved")) << again->Log();
  EXPECT_EQ(again->Stop(), 0);
  log = WithoutStamps(again->Log());
  // The collector line has to follow the start line directly; a learning duration between them
  // would break the match.
  EXPECT_EQ(log.rfind("Config: " + env.ConfigDir() +
                          "/config.yaml\n"
                          "quorvik starting in monitoring mode (scan interval: 1s)\n"
                          "Active collectors: 5\n",
                      0),
            0u)
      << log;
  EXPECT_THAT(log, Not(HasSubstr(process_line)));
  close(fd);
}

// The fake last leaves a marker when it starts and another when it ends two seconds later. The
// users collector is the only one not switched off, so the first marker means that a scan is in
// progress, and the second would mean that its program ran to the end.
TEST(StartCommand, SigtermDuringAScanStopsAfterIt) {
  AgentEnv env;
  std::string marker = env.dir().Join("last-started");
  std::string finished = env.dir().Join("last-finished");
  env.WriteBin("last", "#!/bin/sh\ntouch '" + marker + "'\nsleep 2\ntouch '" + finished + "'\n");
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    processes: false\n    network: false\n"
      "    filesystem: false\n    cron: false\n");
  auto agent = env.Start();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(marker) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << agent->Log();
  agent->Signal(SIGTERM);
  // Waiting for this line makes sure that the next two signals arrive after the shutdown has begun
  // and not together with the first.
  ASSERT_TRUE(agent->WaitForLog("Shutting down...", 1, 30));
  agent->Signal(SIGTERM);  // a second signal changes nothing
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
  // The scan's program was stopped, not waited for: it never got to its end.
  EXPECT_FALSE(std::filesystem::exists(finished)) << agent->Log();
  std::string log = WithoutStamps(agent->Log());
  EXPECT_EQ(CountOf(log, "Shutting down...\n"), 1) << log;
  // A log without the second line would pass here, since npos is the largest size_t. The next
  // check covers that case: it compares the last 17 characters, the length of the closing line
  // with its newline.
  EXPECT_LT(at(log, "Shutting down...\n"), at(log, "quorvik stopped.\n")) << log;
  EXPECT_EQ(log.substr(log.size() - 17), "quorvik stopped.\n") << log;
}

TEST(StartCommand, ReadersInOtherProcessesWhileTheAgentWrites) {
  AgentEnv env;
  std::string watched = env.dir().WriteFile("etc/a.conf", "a\n");
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    network: false\n    cron: false\n"
      "    users: false\nfilesystem:\n    watch_paths:\n        - " +
      watched + "\n");
  auto agent = env.Start({"-v"});
  ASSERT_TRUE(agent->WaitForLog("[filesystem] snapshot saved")) << agent->Log();
  for (int i = 0; i < 15; ++i) {
    auto s = env.Run({"status"});
    EXPECT_EQ(s.exit_code, 0) << s.err;
    // A reader that ran into a lock and only warned about it could still exit with 0, so standard
    // error must be empty too.
    EXPECT_EQ(s.err, "");
    auto l = env.Run({"anomalies", "list"});
    EXPECT_EQ(l.exit_code, 0) << l.err;
    EXPECT_EQ(l.out, "No anomalies detected.\n");
  }
  ASSERT_TRUE(agent->WaitForLog("[process] snapshot saved", 2)) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  std::string log = agent->Log();
  // A collector cut short by the stop may log a collection error; no write may fail.
  EXPECT_THAT(log, Not(HasSubstr("save error")));
  // The agent has exited, so the log is final. How many scans ran depends on timing, so the stored
  // rows are compared with the number of saved lines and not with a fixed count.
  int saved = CountOf(log, "[process] snapshot saved");
  EXPECT_GE(saved, 2);
  EXPECT_EQ(env.Sql("SELECT count(*) FROM snapshots WHERE collector = 'process';"),
            std::to_string(saved) + "\n");
  EXPECT_EQ(env.Sql("SELECT count(*) FROM snapshots WHERE collector = 'filesystem';"),
            std::to_string(CountOf(log, "[filesystem] snapshot saved")) + "\n");
}

// With nothing to collect, the learning period must still end and the switch still happen, leaving
// all three tables empty.
TEST(StartCommand, AllCollectorsOff) {
  AgentEnv env;
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    processes: false\n    network: false\n"
      "    filesystem: false\n    cron: false\n    users: false\n");
  auto agent = env.Start({"--learning-duration", "1s"});
  ASSERT_TRUE(agent->WaitForLog("Switched to monitoring mode.")) << agent->Log();
  EXPECT_EQ(agent->Stop(), 0);
  std::string log = WithoutStamps(agent->Log());
  EXPECT_THAT(log, HasSubstr("Learning duration: 1s\nActive collectors: 0\n"));
  EXPECT_EQ(env.Sql("SELECT count(*) FROM snapshots; SELECT count(*) FROM baseline; "
                    "SELECT count(*) FROM anomalies;"),
            "0\n0\n0\n");
}

// Accounts and cron tables live outside the temp dirs: run the agent in a
// private mount namespace with fixtures bound over /etc/passwd and
// /etc/cron.d.
TEST(StartCommand, NewAccountAndCronJobInAPrivateMountNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount over /etc";
  // A bind mount needs an existing target, so the test is skipped on a host without this
  // directory.
  if (!std::filesystem::is_directory("/etc/cron.d")) GTEST_SKIP() << "no /etc/cron.d here";
  AgentEnv env;
  std::string passwd = env.dir().WriteFile(
      "fixture/passwd",
      "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
  std::filesystem::create_directories(env.dir().Join("fixture/cron.d"));
  env.dir().WriteFile("fixture/cron.d/backup", "0 3 * * * root /usr/bin/backup\n");
  env.WriteConfig(
      "scan_interval: 1s\ncollectors:\n    processes: false\n    network: false\n"
      "    filesystem: false\n");
  // After the script, sh stands for $0, and the fixtures and the binary become $1, $2 and $3, so
  // paths need no quoting inside the script. Private propagation keeps the mounts from reaching
  // the host. The && chain starts the agent only if both mounts succeeded, so it cannot run
  // against the real files. unshare and the shell's exec both replace the process in place, so the
  // pid that is signalled and waited for is the agent's own.
  std::vector<std::string> argv = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/cron.d && "
      "exec \"$3\" start -v --learning-duration 2s",
      "sh",
      passwd,
      env.dir().Join("fixture/cron.d"),
      QUORVIK_BINARY};
  AgentProcess agent(argv, env.env(), env.dir().Join("agent.log"));
  ASSERT_TRUE(agent.WaitForLog("Switched to monitoring mode.")) << agent.Log();

  {
    std::ofstream f(passwd, std::ios::app);  // same file, so the bind mount shows it
    f << "intruder:x:4242:4242::/home/intruder:/bin/sh\n";
  }
  // The directory itself is bound, so a file added to the fixture appears in the agent's
  // /etc/cron.d.
  env.dir().WriteFile("fixture/cron.d/evil", "* * * * * root /usr/bin/evil --now\n");
  ASSERT_TRUE(agent.WaitForLog(
      "[ANOMALY] critical | users | new_user: New user account: intruder (uid=4242)"))
      << agent.Log();
  ASSERT_TRUE(
      agent.WaitForLog("[ANOMALY] high | cron | new_cron_job: New cron job: "
                       "/usr/bin/evil --now"))
      << agent.Log();
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace quorvik::e2e

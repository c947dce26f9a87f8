// What `start` and the other commands do with hostile or odd inputs: special
// files where the configuration or the companion secret should be, and a
// service environment without HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/agent_env.h"

namespace quorvik::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A FIFO would block the open of the secret until a writer came, with the
// signals already taken over by the agent, and /dev/zero would be read
// without end. Either is refused at once: the agent runs local-only and
// answers SIGTERM.
TEST(StartInputs, SpecialFileAsSecretRunsLocalOnlyAndStops) {
  for (const char* kind : {"fifo", "zero"}) {
    AgentEnv env;
    env.WriteConfig("scan_interval: 1s\ncollectors:\n    processes: false\n    network: false\n");
    std::filesystem::create_directories(env.dir().Join("xdg-config/kavrin"));
    std::string secret = env.dir().Join("xdg-config/kavrin/secret");
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(secret.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/zero", secret.c_str()), 0);
    }
    auto agent = env.Start({"-v"});
    bool scanned = agent->WaitForLog("[users] snapshot saved", 1, 20);
    EXPECT_TRUE(scanned) << kind << "\n" << agent->Log();
    EXPECT_EQ(agent->Stop(), 0) << kind << "\n" << agent->Log();
    std::string log = agent->Log();
    EXPECT_THAT(log,
                HasSubstr("No kavrin secret found — running in local-only mode (no cloud sync)\n"))
        << kind;
    EXPECT_THAT(log, HasSubstr("quorvik stopped.\n")) << kind;
  }
}

// The same refusal for the configuration file, in every command that reads
// it, and for the companion files `init` reads.
TEST(StartInputs, SpecialFileAsConfigIsAnError) {
  {
    AgentEnv env;
    std::filesystem::create_directories(env.ConfigDir());
    std::string path = env.ConfigDir() + "/config.yaml";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto r = env.Run({"start"}, 20);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(
        r.err, HasSubstr("Error: load config: read config: open " + path + ": not a regular file"));
  }
  {
    // status reads the file only for the time left to learn, and warns.
    AgentEnv env;
    env.InitDB();
    env.Sql(
        "INSERT OR REPLACE INTO state(key, value) VALUES ('mode', 'learning'), "
        "('learning_started_at', '2026-01-01T00:00:00Z');");
    std::string path = env.ConfigDir() + "/config.yaml";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto r = env.Run({"status"}, 20);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Warning: could not load config " + path + ": read config: open " +
                                 path + ": not a regular file;"));
    EXPECT_THAT(r.out, HasSubstr("Mode: learning\n"));
  }

  AgentEnv env;
  std::filesystem::create_directories(env.dir().Join("xdg-config/kavrin"));
  std::string secret = env.dir().Join("xdg-config/kavrin/secret");
  ASSERT_EQ(::mkfifo(secret.c_str(), 0600), 0);
  auto r = env.Run({"init"}, 20);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: could not read kavrin secret: read kavrin secret from " +
                               secret + ": open " + secret + ": not a regular file\n"));

  // A companion config that never ends only costs the companion's URLs.
  ::unlink(secret.c_str());
  env.dir().WriteFile("xdg-config/kavrin/secret", "s3cret\n", 0600);
  std::string kconfig = env.dir().Join("xdg-config/kavrin/config.yaml");
  ASSERT_EQ(::symlink("/dev/zero", kconfig.c_str()), 0);
  r = env.Run({"init"}, 20);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Warning: could not read kavrin config: read kavrin config from " +
                               kconfig + ": open " + kconfig + ": not a regular file\n"));
}

// Without HOME (as systemd starts the unit) the configuration is looked for
// under the home the password database gives the user, and `start` names
// the file it uses. A flag error stops it before anything is written.
TEST(StartInputs, HomeFromThePasswordDatabaseWhenUnset) {
  if (exists("/etc/quorvik")) GTEST_SKIP() << "/etc/quorvik exists on this machine";
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  AgentEnv env;
  env.env().erase("XDG_CONFIG_HOME");
  testutil::RunOptions opts;
  opts.env = env.env();
  opts.timeout_seconds = 20;
  auto r = testutil::Run(
      {"/usr/bin/env", "-u", "HOME", QUORVIK_BINARY, "start", "--learning-duration", "abc"}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" Config: " + home + "/.config/quorvik/config.yaml\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Config: .config")));
  EXPECT_THAT(r.err, HasSubstr("Error: invalid learning duration \"abc\""));
}

// The whole road as root: `init` in a root shell, then the service without
// HOME finds what `init` wrote. /root is a private bind mount of a temporary
// directory, so the machine's own /root is never touched.
TEST(StartInputs, ServiceWithoutHomeFindsWhatInitWrote) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount over /root";
  if (exists("/etc/quorvik")) GTEST_SKIP() << "/etc/quorvik exists on this machine";
  struct passwd* pw = ::getpwuid(0);
  ASSERT_NE(pw, nullptr);
  if (std::string(pw->pw_dir) != "/root") GTEST_SKIP() << "root's home is not /root";
  AgentEnv env;
  std::filesystem::create_directories(env.dir().Join("root-home"));
  env.env().erase("XDG_CONFIG_HOME");
  env.env()["HOME"] = "/root";
  std::string script =
      "mount --bind \"$1\" /root || exit 3\n"
      "\"$2\" init --local-only >\"$3/init.out\" 2>&1 || exit 4\n"
      "printf 'scan_interval: 1s\\ncollectors:\\n    processes: false\\n    network: false\\n' "
      ">/root/.config/quorvik/config.yaml\n"
      "exec env -u HOME \"$2\" start -v\n";
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh",
                                   env.dir().Join("root-home"),
                                   QUORVIK_BINARY,
                                   env.dir().path()};
  AgentProcess agent(argv, env.env(), env.dir().Join("agent.log"));
  ASSERT_TRUE(agent.WaitForLog("[users] snapshot saved")) << agent.Log();
  EXPECT_EQ(agent.Stop(), 0);
  std::string log = agent.Log();
  EXPECT_THAT(testutil::ReadFileOrEmpty(env.dir().Join("init.out")),
              HasSubstr("  Config: /root/.config/quorvik/config.yaml\n"));
  EXPECT_THAT(log, HasSubstr(" Config: /root/.config/quorvik/config.yaml\n"));
  // It read the file init wrote (and the test then edited): 1s, 3 collectors.
  EXPECT_THAT(log, HasSubstr("(scan interval: 1s)\n"));
  EXPECT_THAT(log, HasSubstr("Active collectors: 3\n"));
  EXPECT_TRUE(exists(env.dir().Join("root-home/.config/quorvik/data/quorvik.db")));
}

}  // namespace
}  // namespace quorvik::e2e

/*
 * Checks path cleaning, the placement rules, the home fallback and directory creation. Most tests
 * build a PathEnv by hand with a temporary directory, or a missing path inside one, as system
 * root, so the machine's own /etc has no say. Two tests go through the process environment instead
 * and put the changed variable back at the end. The directory tests then look at the disk for
 * modes and for what was left uncreated.
 */
#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testutil/testutil.h"

namespace quorvik::config {
namespace {

using testutil::TempDir;

// The cases cover both kinds of leading "..": above the root it vanishes ("/../x" is "/x"), while
// in a relative path it must stay ("a/../../b" is "../b").
TEST(PathsTest, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/tmp/x/", "/tmp/x"},
      {"/tmp//x///quorvik", "/tmp/x/quorvik"},
      {"/tmp/./x/.", "/tmp/x"},
      {"/tmp/a/../x", "/tmp/x"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {".config/quorvik", ".config/quorvik"},
      {"./a", "a"},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"", ".config", "quorvik"}), ".config/quorvik");
  // Differs on purpose from CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathsTest, PlacementRules) {
  TempDir root;  // an empty system root: neither /etc/quorvik nor /etc/kavrin
  struct {
    const char* name;
    // An empty string stands for an unset variable, as it does in PathEnv.
    std::string home, xdg_config, xdg_data;
    unsigned euid;
    const char* config_path;
    const char* db_path;
    const char* log_dir;
    const char* kavrin_dir;
  } cases[] = {
      {"xdg with trailing slash", "/home/u", "/tmp/x/", "", 1000, "/tmp/x/quorvik/config.yaml",
       "/tmp/x/quorvik/data/quorvik.db", "/home/u/.local/share/quorvik/logs", "/tmp/x/kavrin"},
      {"root without /etc/quorvik", "/root", "", "", 0, "/root/.config/quorvik/config.yaml",
       "/root/.config/quorvik/data/quorvik.db", "/var/log/quorvik", "/root/.config/kavrin"},
      {"user with xdg data", "/home/u", "", "/d/", 1000, "/home/u/.config/quorvik/config.yaml",
       "/home/u/.config/quorvik/data/quorvik.db", "/d/quorvik/logs", "/home/u/.config/kavrin"},
      {"root ignores xdg data", "/root", "", "/d", 0, "/root/.config/quorvik/config.yaml",
       "/root/.config/quorvik/data/quorvik.db", "/var/log/quorvik", "/root/.config/kavrin"},
      {"no home", "", "", "", 1000, ".config/quorvik/config.yaml",
       ".config/quorvik/data/quorvik.db", ".local/share/quorvik/logs", ".config/kavrin"},
  };
  for (const auto& c : cases) {
    // Positional initialization follows the field order of PathEnv. The first four are all
    // strings, so swapping two, or reordering the struct, would still compile.
    PathEnv env{root.path(), c.home, c.xdg_config, c.xdg_data, c.euid};
    EXPECT_EQ(ConfigPathIn(env), c.config_path) << c.name;
    EXPECT_EQ(DBPathIn(env), c.db_path) << c.name;
    EXPECT_EQ(LogDirIn(env), c.log_dir) << c.name;
    EXPECT_EQ(KavrinConfigDirIn(env), c.kavrin_dir) << c.name;
    // The std::string is needed because two C strings cannot be added.
    EXPECT_EQ(KavrinSecretPathIn(env), std::string(c.kavrin_dir) + "/secret") << c.name;
  }
}

TEST(PathsTest, SystemDirectoriesWinWhenTheyExist) {
  TempDir root;
  root.WriteFile("etc/quorvik", "not a directory");  // anything at all counts
  ::mkdir(root.Join("etc/kavrin").c_str(), 0755);
  // XDG_CONFIG_HOME is set here to show that an existing system directory beats it.
  PathEnv env{root.path(), "/home/u", "/tmp/x", "", 1000};
  // The temporary root is used only for the probe and must not show up in the result.
  EXPECT_EQ(ConfigDirIn(env), "/etc/quorvik");
  EXPECT_EQ(ConfigPathIn(env), "/etc/quorvik/config.yaml");
  EXPECT_EQ(DataDirIn(env), "/etc/quorvik/data");
  EXPECT_EQ(KavrinConfigDirIn(env), "/etc/kavrin");
  EXPECT_EQ(KavrinConfigPathIn(env), "/etc/kavrin/config.yaml");
  // The log directory ignores /etc/quorvik; with a non-root euid and no XDG data directory it
  // comes from the home.
  EXPECT_EQ(LogDirIn(env), "/home/u/.local/share/quorvik/logs");
}

TEST(PathsTest, PublicFunctionsReadTheEnvironment) {
  struct stat st;
  // The public functions probe the real root, so on a machine with this directory XDG_CONFIG_HOME
  // would have no effect and the expectations below could not hold.
  if (::stat("/etc/quorvik", &st) == 0) GTEST_SKIP() << "/etc/quorvik exists on this machine";
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied now, since setenv may invalidate what getenv returned; afterwards `old` serves only to
  // tell unset from set.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/x/", 1);
  EXPECT_EQ(ConfigPath(), "/tmp/x/quorvik/config.yaml");
  EXPECT_EQ(DBPath(), "/tmp/x/quorvik/data/quorvik.db");
  ::setenv("XDG_CONFIG_HOME", "/tmp/y", 1);  // no cache: the next call sees the change
  EXPECT_EQ(ConfigDir(), "/tmp/y/quorvik");
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(PathsTest, HomeFromThePasswordDatabaseWhenHomeIsUnset) {
  EXPECT_EQ(PasswdHome(0), "/root");
  // The value needs the u suffix, being above the largest 32-bit signed int; without an entry a
  // non-root uid gets "".
  EXPECT_EQ(PasswdHome(4000000000u), "");  // no such user
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  // Taken from the password database, so the changes to HOME below do not affect it.
  std::string want = PasswdHome(static_cast<unsigned>(::geteuid()));
  ::unsetenv("HOME");
  EXPECT_EQ(PathEnv::FromProcess().home, want);
  ::setenv("HOME", "", 1);
  // An empty HOME must take the same fallback as an unset one.
  EXPECT_EQ(PathEnv::FromProcess().home, want);
  ::setenv("HOME", "/tmp/h", 1);  // a set HOME still wins
  EXPECT_EQ(PathEnv::FromProcess().home, "/tmp/h");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(PathsTest, EnsureDirsCreatesPrivateDirectoriesAndKeepsExistingOnes) {
  TempDir tmp;
  ::mkdir(tmp.Join("cfg").c_str(), 0755);
  ::mkdir(tmp.Join("cfg/quorvik").c_str(), 0755);  // exists already: keeps 0755
  // "noroot" is never created, so the probe fails and the XDG paths decide; with both set, the
  // home goes unused.
  PathEnv env{tmp.Join("noroot"), tmp.Join("home"), tmp.Join("cfg"), tmp.Join("data/a/b"), 1000};
  // A fixed umask makes the modes below independent of the caller's: 0700 with 022 masked out is
  // still 0700.
  mode_t old = ::umask(022);
  ASSERT_TRUE(EnsureDirsIn(env).ok());
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("cfg/quorvik").c_str(), &st), 0);
  // MakeDirAll returns early for a directory that exists and never changes its mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(tmp.Join("cfg/quorvik/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.Join("data/a/b/quorvik/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.Join("data/a").c_str(), &st), 0);  // parents too
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PathsTest, EnsureDirsFailsOnAFileInThePlaceOfADirectory) {
  TempDir tmp;
  tmp.WriteFile("cfg/quorvik", "x");
  PathEnv env{tmp.Join("noroot"), tmp.Join("home"), tmp.Join("cfg"), tmp.Join("data"), 1000};
  Status s = EnsureDirsIn(env);
  ASSERT_FALSE(s.ok());
  // The configuration directory is handled first, so its path is the one named.
  EXPECT_EQ(s.message(), "mkdir " + tmp.Join("cfg/quorvik") + ": not a directory");
  struct stat st;
  // The log directory would be data/quorvik/logs, so "data" would exist as its parent had the loop
  // gone on.
  EXPECT_NE(::stat(tmp.Join("data").c_str(), &st), 0) << "stops at the first failure";
}

}  // namespace
}  // namespace quorvik::config

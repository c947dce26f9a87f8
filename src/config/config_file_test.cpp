/*
 * Runs the loading and saving of config files against real files, so path choice, file modes and
 * the exact error texts are checked together with the decoder. A test builds a Host, puts files,
 * directories or special files under its cfg directory, then calls LoadIn, SaveIn or one of the
 * kavrin loaders with the host's env. Hosts share nothing, so a test that needs a second broken
 * layout makes a second Host. Error checks compare the whole message where its text is fixed and
 * just the start where the rest comes from the system or the YAML parser.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "config/config.h"
#include "testutil/testutil.h"

namespace quorvik::config {
namespace {

using testutil::TempDir;
using util::kMinute;
using util::kSecond;

// An environment under a temporary directory whose system root holds
// neither /etc/quorvik nor /etc/kavrin.
struct Host {
  // Declared before env because members are initialized in order and env's initializer calls
  // dir.Join.
  TempDir dir;
  PathEnv env{dir.Join("root"), dir.Join("home"), dir.Join("cfg"), dir.Join("data"), 1000};
  std::string configPath() const { return dir.Join("cfg/quorvik/config.yaml"); }
  std::string kavrinDir() const { return dir.Join("cfg/kavrin"); }
};

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

TEST(ConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  Host h;
  Result<Config> c = LoadIn(h.env);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(*c, DefaultIn(h.env));
  EXPECT_EQ(c->KavrinConfigDir, h.kavrinDir());
  // Looks at the parent cfg, so a load that made even an empty directory on its way would fail
  // here.
  EXPECT_FALSE(exists(h.dir.Join("cfg")));
}

TEST(ConfigFileTest, LoadReadsOverTheDefaults) {
  Host h;
  h.dir.WriteFile("cfg/quorvik/config.yaml", "scan_interval: 30s\n");
  Result<Config> c = LoadIn(h.env);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->ScanInterval, 30 * kSecond);
  // The document has one key and is decoded over the defaults, so the list comes from there.
  EXPECT_EQ(c->Filesystem.WatchPaths, DefaultWatchPaths());
  EXPECT_EQ(c->Filesystem.WatchPaths.size(), 16u);
}

TEST(ConfigFileTest, LoadFailures) {
  Host h;
  // A plain 60 has no unit and is refused as a duration, which makes this a parse failure and not
  // a read failure.
  h.dir.WriteFile("cfg/quorvik/config.yaml", "scan_interval: 60\n");
  Result<Config> c = LoadIn(h.env);
  ASSERT_FALSE(c.has_value());
  // rfind with position 0 can match at the very start alone, so this means "starts with".
  EXPECT_EQ(c.error().message().rfind("parse config: yaml: line 1: ", 0), 0u)
      << c.error().message();

  Host d;  // a directory where the file should be
  ::mkdir(d.dir.Join("cfg").c_str(), 0700);
  ::mkdir(d.dir.Join("cfg/quorvik").c_str(), 0700);
  ::mkdir(d.configPath().c_str(), 0700);
  // A directory can be opened for reading but not read, hence "read" and not "open" in the inner
  // message.
  c = LoadIn(d.env);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message().rfind("read config: read " + d.configPath() + ": ", 0), 0u)
      << c.error().message();

  Host f;  // a file where the directory should be
  f.dir.WriteFile("cfg/quorvik", "x");
  c = LoadIn(f.env);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "read config: open " + f.configPath() + ": not a directory");
}

TEST(ConfigFileTest, SaveThenLoadRoundTripsAndKeepsModes) {
  Host h;
  Config c = DefaultIn(h.env);
  c.LearningDuration = 90 * kMinute;
  // 1500 ms has to come out as the fraction 1.5s, below.
  c.ScanInterval = 1500 * util::kMillisecond;
  c.Collectors.Users = false;
  // An empty list is written as [], which decodes to no entries in place of the default paths.
  c.Filesystem.WatchPaths.clear();
  c.Filesystem.ReportNewFiles = false;
  c.Network.ReportInboundSources = true;
  c.Cloud.ReceiverURL = "wss://r.example/ws";
  // A fixed umask keeps the mode check independent of the caller's. With 022 a file created as
  // 0666 would end up 0644, so 0600 below must have been asked for. The old mask is put back
  // before the first ASSERT, which may leave the function.
  mode_t old = ::umask(022);
  Status s = c.SaveIn(h.env);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  std::string doc = testutil::ReadFileOrEmpty(h.configPath());
  EXPECT_NE(doc.find("learning_duration: 1h30m0s\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("scan_interval: 1.5s\n"), std::string::npos) << doc;
  // One string spans three sections, so it also pins their order and shows that
  // accept_package_changes, still at its default, is left out.
  EXPECT_NE(doc.find("    watch_paths: []\n    report_new_files: false\n"
                     "network:\n    report_inbound_sources: true\ncloud:\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("    receiver_url: wss://r.example/ws\n"), std::string::npos) << doc;
  struct stat st;
  ASSERT_EQ(::stat(h.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // LoadIn starts from the defaults, so a changed setting missing from the document would come
  // back as its default and break the equality.
  Result<Config> back = LoadIn(h.env);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);

  // An existing file is rewritten in place and keeps its mode.
  ::chmod(h.configPath().c_str(), 0640);
  ASSERT_TRUE(DefaultIn(h.env).SaveIn(h.env).ok());
  ASSERT_EQ(::stat(h.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  doc = testutil::ReadFileOrEmpty(h.configPath());
  // The new document is shorter than the old one, so a leftover tail would show up here.
  // "network:\n" includes the newline because the collectors section still holds "network: true".
  for (const char* key : {"receiver_url", "report_new_files", "network:\n"}) {
    EXPECT_EQ(doc.find(key), std::string::npos) << key;
  }
}

TEST(ConfigFileTest, SaveFailures) {
  Host h;
  h.dir.WriteFile("cfg/quorvik", "x");
  Status s = DefaultIn(h.env).SaveIn(h.env);
  // mkdir(2) reports an existing name as "file exists" whatever it is; the expected message names
  // the actual obstacle.
  EXPECT_EQ(s.message(), "create dirs: mkdir " + h.dir.Join("cfg/quorvik") + ": not a directory");

  Host w;  // the file itself cannot be written: the error comes unwrapped
  ::mkdir(w.dir.Join("cfg").c_str(), 0700);
  ::mkdir(w.dir.Join("cfg/quorvik").c_str(), 0700);
  ::mkdir(w.configPath().c_str(), 0700);
  s = DefaultIn(w.env).SaveIn(w.env);
  EXPECT_EQ(s.message(), "open " + w.configPath() + ": is a directory");
}

TEST(ConfigFileTest, KavrinSecret) {
  Host h;
  Config c = DefaultIn(h.env);
  Result<std::string> s = c.LoadKavrinSecretIn(h.env);
  ASSERT_FALSE(s.has_value());
  std::string path = h.kavrinDir() + "/secret";
  EXPECT_EQ(s.error().message(),
            "read kavrin secret from " + path + ": open " + path + ": no such file or directory");

  // The final newline is not part of the secret.
  h.dir.WriteFile("cfg/kavrin/secret", "s3cr3t\n");
  s = c.LoadKavrinSecretIn(h.env);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "s3cr3t");

  // A file of nothing but white space succeeds with an empty secret; it is not an error.
  h.dir.WriteFile("cfg/kavrin/secret", " \t\n\r\n");
  s = c.LoadKavrinSecretIn(h.env);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "");

  // The path becomes ".../kavrin//secret", which the system resolves like a single slash. The
  // /opt/k/ case below shows the double slash in the message, so nothing tidies the path.
  c.KavrinConfigDir = h.kavrinDir() + "/";  // appended as written
  s = c.LoadKavrinSecretIn(h.env);
  ASSERT_TRUE(s.has_value());
  c.KavrinConfigDir = "/opt/k/";
  s = c.LoadKavrinSecretIn(h.env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("read kavrin secret from /opt/k//secret: ", 0), 0u);

  // Resolving finds the host's cfg/kavrin again, and the new content proves that the file was read
  // afresh.
  c.KavrinConfigDir.clear();  // empty: resolved anew
  h.dir.WriteFile("cfg/kavrin/secret", "abc");
  s = c.LoadKavrinSecretIn(h.env);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "abc");
}

TEST(ConfigFileTest, SpecialFilesAreRefusedNotWaitedOn) {
  // Each file read whole, in the place of the file a FIFO (which would
  // block the open until a writer came), /dev/zero (which never ends) and
  // a regular file past the 4 MiB bound.
  struct Target {
    const char* rel;
    std::function<Status(const Host&)> load;
    // A '%' stands for the full path, which is not known until the Host exists.
    std::string context;
  };
  const Target targets[] = {
      {"cfg/quorvik/config.yaml", [](const Host& h) { return LoadIn(h.env).error(); },
       "read config: "},
      {"cfg/kavrin/secret",
       [](const Host& h) { return DefaultIn(h.env).LoadKavrinSecretIn(h.env).error(); },
       "read kavrin secret from %: "},
      {"cfg/kavrin/config.yaml",
       [](const Host& h) { return DefaultIn(h.env).LoadKavrinCloudConfigIn(h.env).error(); },
       "read kavrin config from %: "},
  };
  enum Kind { kFifo, kZero, kBig };
  for (const Target& t : targets) {
    for (Kind kind : {kFifo, kZero, kBig}) {
      Host h;
      std::string path = h.dir.Join(t.rel);
      // Used for the parent directories it makes; the file is then removed, since mkfifo and
      // symlink both fail on a name that exists.
      h.dir.WriteFile(t.rel, "");
      ::unlink(path.c_str());
      std::string cause;
      if (kind == kFifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        cause = "open " + path + ": not a regular file";
      } else if (kind == kZero) {
        // The link's target decides the outcome, while the message names the link.
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        cause = "open " + path + ": not a regular file";
      } else {
        // 4 << 20 is 4194304 bytes, and one more is the smallest size refused. A run of '#' is a
        // valid YAML comment, so for the config files nothing but the size can cause the failure.
        h.dir.WriteFile(t.rel, std::string((size_t{4} << 20) + 1, '#'));
        cause = "read " + path + ": file larger than 4 MiB";
      }
      std::string context = t.context;
      if (size_t at = context.find('%'); at != std::string::npos) context.replace(at, 1, path);
      EXPECT_EQ(t.load(h).message(), context + cause);
    }
  }
}

TEST(ConfigFileTest, KavrinCloudConfig) {
  Host h;
  Config c = DefaultIn(h.env);
  // A missing file is an error here, whereas LoadIn falls back to defaults.
  Result<KavrinConfig> k = c.LoadKavrinCloudConfigIn(h.env);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(
      k.error().message().rfind("read kavrin config from " + h.kavrinDir() + "/config.yaml: ", 0),
      0u);

  // agent_id and token are unknown keys and are passed over.
  h.dir.WriteFile("cfg/kavrin/config.yaml",
                  "agent_id: 42\ncloud:\n  api_url: https://k.example\n  token: x\n");
  k = c.LoadKavrinCloudConfigIn(h.env);
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->Cloud.APIURL, "https://k.example");
  EXPECT_EQ(k->Cloud.ReceiverURL, "");

  // The list is never closed. The line number is the parser's choice, so the check stops before
  // it.
  h.dir.WriteFile("cfg/kavrin/config.yaml", "cloud: [oops\n");
  k = c.LoadKavrinCloudConfigIn(h.env);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message().rfind("parse kavrin config: yaml: line ", 0), 0u)
      << k.error().message();
}

}  // namespace
}  // namespace quorvik::config

// `quorvik init` against a sandboxed companion directory: what it prints,
// what it writes, and that the companion's secret never leaves its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/quorvik_run.h"

namespace quorvik::e2e {
namespace {

// 64 characters, easy to spot anywhere it should not be.
const std::string kSecret("9f8f60264a92a01d2fe69c38d4d41e0760795e47a187fcc9762d21e1f6ef75f2");

// Runs `quorvik init` in a private sandbox for each test: gtest builds a new fixture object per
// test, so companion files planted by one test are not there for the next. A test writes what it
// needs below cfg/kavrin, runs the binary and compares stdout with header(), the mode or secret
// lines of that case, and footer(). The saved config is then read back through config(), apart
// from what the command printed.
class InitTest : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running, so a machine without the needed
  // directories reports a skip with the reason instead of failures.
  void SetUp() override {
    std::string why = SystemDirsPresent();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // Asks the file system rather than testing config() for emptiness, because an empty file left by
  // a failed run must count as written.
  bool configExists() const {
    struct stat st;
    return ::stat(sb.configPath().c_str(), &st) == 0;
  }
  std::string config() const { return testutil::ReadFileOrEmpty(sb.configPath()); }
  std::string header() const {
    return "quorvik initialized successfully.\n  Config: " + sb.configPath() + "\n";
  }
  const char* footer() const { return "\nRun 'quorvik start' to begin baseline learning.\n"; }

  Sandbox sb;
};

// With neither a secret nor --local-only the command must stop before it saves anything, and
// stdout stays empty so that a script does not take the run for a success.
TEST_F(InitTest, WithoutCompanionFailsAndWritesNothing) {
  testutil::RunResult r = sb.Run({"init"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::string path = sb.kavrinDir() + "/secret";
  // The path appears twice because two layers add to the message: the reader names the file it
  // wanted, and the open error names it again.
  std::string cause =
      "read kavrin secret from " + path + ": open " + path + ": no such file or directory";
  std::string want = "Error: could not read kavrin secret: " + cause + "\n" +
                     "\nMake sure kavrin is installed and activated on this server.\n" +
                     "Expected secret at: " + sb.kavrinDir() + "/secret\n" +
                     "\nTo run without cloud sync, use: quorvik init --local-only\n" +
                     "Error: " + cause + "\nUsage:\n  quorvik init [flags]\n";
  // Only the beginning is compared, up to the usage line; the flag list that follows may change
  // without breaking this test. When stderr is shorter than `want`, substr returns all of it and
  // the failure shows the whole text.
  EXPECT_EQ(r.err.substr(0, want.size()), want);
  // The cause is also the last line. The offset takes the cause plus two characters, the newline
  // before it and the one that ends it, so the cause must stand on a line of its own.
  EXPECT_EQ(r.err.substr(r.err.size() - cause.size() - 2), "\n" + cause + "\n");
  EXPECT_FALSE(configExists());
}

// The stray word "extra" is passed on purpose: init ignores positional arguments and still exits
// with 0.
TEST_F(InitTest, LocalOnlyWithoutCompanion) {
  testutil::RunResult r = sb.Run({"init", "--local-only", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Note: kavrin secret not found \u2014 running in local-only mode (no cloud sync).\n");
  EXPECT_EQ(r.out, header() + "  Mode:   local-only (no cloud sync)\n" + footer());
  std::string doc = config();
  // rfind with position 0 can match only at the start, so this is a prefix test: the two settings
  // must open the document in this order.
  EXPECT_EQ(doc.rfind("kavrin_config_dir: " + sb.kavrinDir() + "\nscan_interval: 1m0s\n", 0), 0u)
      << doc;
  EXPECT_NE(doc.find("    api_url: https://api.quorvik.io\n"), std::string::npos);
  EXPECT_EQ(doc.find("receiver_url"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(sb.configPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. A config file that init creates
  // is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A secret that is present wins over --local-only: both command lines must give the same output
// and the same endpoints. The second pass runs in the same sandbox, so it also saves over the
// config of the first. The secret file ends in a newline, yet 64 characters are reported, so the
// line end is not counted.
TEST_F(InitTest, SecretAndCompanionEndpoints) {
  sb.dir.WriteFile("cfg/kavrin/secret", kSecret + "\n", 0600);
  sb.dir.WriteFile("cfg/kavrin/config.yaml",
                   "agent: {id: 7}\ncloud:\n  api_url: https://k.example/api\n"
                   "  receiver_url: wss://k.example/ws\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init"}, {"init", "--local-only"}}) {
    testutil::RunResult r = sb.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, header() + "  Secret: found (64 chars)\n" +
                         "  API:    https://k.example/api\n" + "  Receiver: wss://k.example/ws\n" +
                         footer());
    std::string doc = config();
    // The two lines are searched as one string, which also fixes their order and the indentation
    // that puts them both under one key.
    EXPECT_NE(
        doc.find("    api_url: https://k.example/api\n    receiver_url: wss://k.example/ws\n"),
        std::string::npos)
        << doc;
    // Looks for the first 16 characters only, so that a shortened secret in stdout, stderr or the
    // saved config is caught as well as the full one.
    for (const std::string& text : {r.out, r.err, doc}) {
      EXPECT_EQ(text.find(kSecret.substr(0, 16)), std::string::npos) << "the secret leaked";
    }
  }
}

// The whole default document: the watch list in full, and none of the
// switches whose absence means their default.
TEST_F(InitTest, DefaultDocumentWithTheWholeWatchList) {
  // Compares the document byte for byte, so a new default, a reordered key or a path added to the
  // watch list has to be entered here too. The run must succeed first, otherwise the comparison
  // would only show a missing file.
  ASSERT_EQ(sb.Run({"init", "--local-only"}).exit_code, 0);
  EXPECT_EQ(config(), "kavrin_config_dir: " + sb.kavrinDir() +
                          "\n"
                          "scan_interval: 1m0s\n"
                          "learning_duration: 72h0m0s\n"
                          "collectors:\n"
                          "    processes: true\n"
                          "    network: true\n"
                          "    filesystem: true\n"
                          "    cron: true\n"
                          "    users: true\n"
                          "filesystem:\n"
                          "    watch_paths:\n"
                          "        - /etc/ssh/sshd_config\n"
                          "        - /etc/crontab\n"
                          "        - /etc/passwd\n"
                          "        - /etc/shadow\n"
                          "        - /etc/sudoers\n"
                          "        - /etc/systemd/system/\n"
                          "        - /var/spool/cron/\n"
                          "        - /root/.ssh/authorized_keys\n"
                          "        - /etc/ld.so.preload\n"
                          "        - /etc/ld.so.conf.d/\n"
                          "        - /etc/sudoers.d/\n"
                          "        - /etc/pam.d/\n"
                          "        - /etc/ssh/sshd_config.d/\n"
                          "        - /etc/profile.d/\n"
                          "        - /etc/rc.local\n"
                          "        - /etc/init.d/\n"
                          "cloud:\n"
                          "    api_url: https://api.quorvik.io\n"
                          "logging:\n"
                          "    level: info\n"
                          "    file: \"\"\n");
}

// The receiver is optional: when the companion names only an API address, neither the output nor
// the saved config mentions a receiver, and no default is filled in. The global -v before the
// command must not change the output.
TEST_F(InitTest, CompanionNamingOnlyTheAPI) {
  sb.dir.WriteFile("cfg/kavrin/secret", "abc", 0600);
  sb.dir.WriteFile("cfg/kavrin/config.yaml", "cloud:\n  api_url: https://only.example\n");
  testutil::RunResult r = sb.Run({"-v", "init"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            header() + "  Secret: found (3 chars)\n  API:    https://only.example\n" + footer());
  EXPECT_EQ(config().find("receiver_url"), std::string::npos);
}

// An unreadable companion config is a warning and not an error once the secret is there: init
// falls back to its default API address and exits with 0. The test covers a missing file first,
// then one that does not parse.
TEST_F(InitTest, SecretWithoutCompanionConfig) {
  sb.dir.WriteFile("cfg/kavrin/secret", kSecret, 0600);
  testutil::RunResult r = sb.Run({"init"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string path = sb.kavrinDir() + "/config.yaml";
  EXPECT_EQ(r.err, "Warning: could not read kavrin config: read kavrin config from " + path +
                       ": open " + path +
                       ": no such file or directory\nUsing default cloud URLs.\n");
  EXPECT_EQ(r.out,
            header() + "  Secret: found (64 chars)\n  API:    https://api.quorvik.io\n" + footer());

  // The same sandbox is used again, so the secret is still in place and only the config differs.
  // The bracket opens a list that is never closed, which makes the YAML invalid.
  sb.dir.WriteFile("cfg/kavrin/config.yaml", "cloud: [broken\n");
  r = sb.Run({"init"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The expected prefix stops before the line number, which leaves the parser free in its position
  // and wording.
  EXPECT_EQ(
      r.err.rfind("Warning: could not read kavrin config: parse kavrin config: yaml: line ", 0), 0u)
      << r.err;
  // 27 is the length of the expected ending: 25 characters of text and the newline on either side.
  // Change both together.
  EXPECT_EQ(r.err.substr(r.err.size() - 27), "\nUsing default cloud URLs.\n");
}

// A secret file holding nothing but a line end counts as no secret. Unlike a missing file it needs
// no --local-only flag and prints no note on stderr, and the companion's API address is not taken
// over: the config gets the default one.
TEST_F(InitTest, BlankSecretMeansLocalOnly) {
  sb.dir.WriteFile("cfg/kavrin/secret", "\n", 0600);
  sb.dir.WriteFile("cfg/kavrin/config.yaml", "cloud:\n  api_url: https://k.example\n");
  testutil::RunResult r = sb.Run({"init"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, header() + "  Mode:   local-only (no cloud sync)\n" + footer());
  EXPECT_NE(config().find("    api_url: https://api.quorvik.io\n"), std::string::npos);
}

// A second init writes the defaults again whatever the user changed, so the text must equal that
// of the first run. The permissions are treated differently: the mode 0640 set here survives,
// where a newly created file would get 0600.
TEST_F(InitTest, RunningAgainReplacesEdits) {
  ASSERT_EQ(sb.Run({"init", "--local-only"}).exit_code, 0);
  std::string first = config();
  sb.dir.WriteFile("cfg/quorvik/config.yaml", "scan_interval: 5s\n", 0640);
  ASSERT_EQ(sb.Run({"init", "--local-only"}).exit_code, 0);
  EXPECT_EQ(config(), first);
  struct stat st;
  ASSERT_EQ(::stat(sb.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
}

// A regular file stands where the config directory has to be, so creating the directory fails with
// "not a directory", for root as well, which a test based on permissions could not promise.
TEST_F(InitTest, SaveFailure) {
  sb.dir.WriteFile("cfg/quorvik", "a file where the directory belongs");
  testutil::RunResult r = sb.Run({"init", "--local-only"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::string msg =
      "save config: create dirs: mkdir " + sb.dir.Join("cfg/quorvik") + ": not a directory";
  // The newline in front requires the error to start a line after earlier output; here that is the
  // note about the missing secret, printed before the save is tried.
  EXPECT_NE(r.err.find("\nError: " + msg + "\nUsage:\n  quorvik init [flags]\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - msg.size() - 1), msg + "\n");
}

}  // namespace
}  // namespace quorvik::e2e

/*
 * Checks the text form of the settings: what EncodeConfig writes, what DecodeConfig accepts and
 * that the two undo each other. Most tests take the defaults of a FakeHost, change a few fields or
 * feed a small document, and compare exact text, an exact message or the whole Config. Decoding
 * lays a document over a base, so the base passed in decides what a missing key means, and the
 * round trips rely on the encoder writing whatever differs from the defaults. The tables cover
 * decoding rules and quoting case by case, and a fixed-seed sample adds short texts made of
 * characters that YAML treats specially.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "config/yaml.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace quorvik::config {
namespace {

using testutil::TempDir;
using util::kHour;
using util::kMinute;
using util::kSecond;

// A system root where /etc/kavrin exists and /etc/quorvik does not.
struct FakeHost {
  // Comes before env and outlives it, as env's paths lie inside this directory.
  TempDir dir;
  PathEnv env;
  FakeHost() {
    ::mkdir(dir.Join("root").c_str(), 0755);
    ::mkdir(dir.Join("root/etc").c_str(), 0755);
    ::mkdir(dir.Join("root/etc/kavrin").c_str(), 0755);
    env = PathEnv{dir.Join("root"), dir.Join("home"), dir.Join("cfg"), dir.Join("data"), 1000};
  }
  // With no /etc/quorvik under the root, the settings file belongs in the user's cfg directory.
  std::string configPath() const { return dir.Join("cfg/quorvik/config.yaml"); }
};

// The exact bytes of a default document, so a changed default, key order or indent shows up here.
// The empty log file is written as "" because a key with no value would mean "keep the base".
// Sections and switches that the encoder writes only away from their defaults, such as storage and
// metrics, are absent.
const char kDefaultDocument[] =
    "kavrin_config_dir: /etc/kavrin\n"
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
    "    file: \"\"\n";

TEST(ConfigTest, DefaultDocumentIsExact) {
  FakeHost host;
  Config c = DefaultIn(host.env);
  // The directory found is root/etc/kavrin, but the setting holds the path without the root
  // prefix.
  EXPECT_EQ(c.KavrinConfigDir, "/etc/kavrin");
  EXPECT_TRUE(c.Filesystem.ReportNewFiles);
  EXPECT_FALSE(c.Network.ReportInboundSources);
  Result<std::string> doc = EncodeConfig(c);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(*doc, kDefaultDocument);

  // Saving must add nothing to the encoded text, so the file is compared with the same constant.
  ASSERT_TRUE(c.SaveIn(host.env).ok());
  EXPECT_EQ(testutil::ReadFileOrEmpty(host.configPath()), kDefaultDocument);
}

TEST(ConfigTest, StorageWrittenOnlyWhenChanged) {
  // The temporary host lives to the end of this statement, long enough for DefaultIn to look at
  // its directories; the Config is used without them afterwards.
  Config c = DefaultIn(FakeHost().env);
  c.Storage.KeepAllSnapshotsFor = 6 * kHour;
  Result<std::string> doc = EncodeConfig(c);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Storage is the last section written, so the result is the default document with two lines
  // appended.
  EXPECT_EQ(*doc, std::string(kDefaultDocument) + "storage:\n    keep_all_snapshots_for: 6h0m0s\n");
}

// The package option is left out of the document unless it is on, so
// `init` keeps writing the same file.
TEST(ConfigTest, AcceptPackageChangesWrittenOnlyWhenOn) {
  FakeHost host;
  Config c = DefaultIn(host.env);
  // A single path keeps the expected text short.
  c.Filesystem.WatchPaths = {"/etc/passwd"};
  c.Filesystem.AcceptPackageChanges = true;
  Result<std::string> doc = EncodeConfig(c);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The text runs on into "cloud:", which shows that report_new_files, still at its default, was
  // not written.
  EXPECT_NE(doc->find("filesystem:\n"
                      "    watch_paths:\n"
                      "        - /etc/passwd\n"
                      "    accept_package_changes: true\n"
                      "cloud:\n"),
            std::string::npos)
      << *doc;
  // Decoded over the defaults, the switch can only be on if the document carried it.
  Result<Config> back = DecodeConfig(*doc, DefaultIn(host.env));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ConfigTest, DecodeRules) {
  // Must outlive the table, because several checks capture it by reference.
  const Config base = DefaultIn(FakeHost().env);
  using Check = std::function<void(const Config&)>;
  struct {
    const char* yaml;
    // Left empty for a document that must fail; the loop below tells the two sorts of row apart by
    // this field alone.
    Check check;        // for a good document
    // When this is null as well, just the start of the message is checked.
    const char* error;  // for a bad one: the exact message
  } cases[] = {
      {"", [&](const Config& c) { EXPECT_EQ(c, base); }, nullptr},
      {"# only a comment\n", [&](const Config& c) { EXPECT_EQ(c, base); }, nullptr},
      {"scan_interval: 30s\n",
       [&](const Config& c) {
         EXPECT_EQ(c.ScanInterval, 30 * kSecond);
         // Neither key is in the document, so both must still equal the base.
         EXPECT_EQ(c.Filesystem.WatchPaths, base.Filesystem.WatchPaths);
         EXPECT_EQ(c.LearningDuration, base.LearningDuration);
       },
       nullptr},
      {"scan_interval: 1m\nlearning_duration: 1h30m\n",
       [](const Config& c) {
         // Both units and their sums are read: 1h30m is 90 minutes.
         EXPECT_EQ(c.ScanInterval, kMinute);
         EXPECT_EQ(c.LearningDuration, 90 * kMinute);
       },
       nullptr},
      {"scan_interval: \"0\"\n", [](const Config& c) { EXPECT_EQ(c.ScanInterval, 0); }, nullptr},
      {"scan_interval: -2m\n", [](const Config& c) { EXPECT_EQ(c.ScanInterval, -2 * kMinute); },
       nullptr},
      {"scan_interval: 60\n", nullptr,
       "yaml: line 1: cannot use the number \"60\" as a duration for \"scan_interval\" (give a "
       "unit, as in 60s or 1m)"},
      {"\nscan_interval: 0\n", nullptr,
       "yaml: line 2: cannot use the number \"0\" as a duration for \"scan_interval\" (give a "
       "unit, as in 60s or 1m)"},
      {"learning_duration: 3 days\n", nullptr,
       "yaml: line 1: invalid duration for \"learning_duration\": time: unknown unit \" days\" "
       "in duration \"3 days\""},
      {"collectors:\n    network: false\n",
       [](const Config& c) {
         // A mapping that names one switch changes that one and leaves its siblings on.
         EXPECT_FALSE(c.Collectors.Network);
         EXPECT_TRUE(c.Collectors.Processes && c.Collectors.Filesystem && c.Collectors.Cron &&
                     c.Collectors.Users);
       },
       nullptr},
      {"collectors:\n  processes: no\n  network: OFF\n  cron: N\n  users: Yes\n",
       [](const Config& c) {
         // The plain words no, OFF, N and Yes are taken as booleans, unlike the quoted "false" in
         // a later row. Users is on in the base already, so Yes proves no more than that the word
         // is accepted.
         EXPECT_FALSE(c.Collectors.Processes);
         EXPECT_FALSE(c.Collectors.Network);
         EXPECT_FALSE(c.Collectors.Cron);
         EXPECT_TRUE(c.Collectors.Users);
       },
       nullptr},
      {"collectors:\n  cron: maybe\n", nullptr,
       "yaml: line 2: cannot use \"maybe\" as a boolean for \"cron\""},
      {"collectors:\n  cron: \"false\"\n", nullptr,
       "yaml: line 2: cannot use \"false\" as a boolean for \"cron\""},
      {"collectors:\n  cron:\n", [](const Config& c) { EXPECT_TRUE(c.Collectors.Cron); }, nullptr},
      {"collectors:\n", [&](const Config& c) { EXPECT_EQ(c, base); }, nullptr},
      {"collectors: off\n", nullptr,
       "yaml: line 1: cannot use a scalar as a mapping for \"collectors\""},
      {"filesystem:\n  watch_paths: []\n",
       [](const Config& c) { EXPECT_TRUE(c.Filesystem.WatchPaths.empty()); }, nullptr},
      {"filesystem:\n  watch_paths:\n",
       [](const Config& c) { EXPECT_TRUE(c.Filesystem.WatchPaths.empty()); }, nullptr},
      {"filesystem:\n  watch_paths:\n    - /a\n    - /b/\n",
       [](const Config& c) {
         // The list replaces the default paths and is not added to them, and the slash at the end
         // of "/b/" is kept.
         EXPECT_EQ(c.Filesystem.WatchPaths, (std::vector<std::string>{"/a", "/b/"}));
       },
       nullptr},
      {"filesystem:\n  report_new_files: false\n",
       [&](const Config& c) {
         // The sibling watch_paths is absent here, which keeps the base list; the key written with
         // no value, as in an earlier row, empties it.
         EXPECT_FALSE(c.Filesystem.ReportNewFiles);
         EXPECT_EQ(c.Filesystem.WatchPaths, base.Filesystem.WatchPaths);
       },
       nullptr},
      {"filesystem:\n  report_new_files:\n",
       [](const Config& c) { EXPECT_TRUE(c.Filesystem.ReportNewFiles); }, nullptr},
      {"filesystem:\n  report_new_files: sometimes\n", nullptr,
       "yaml: line 2: cannot use \"sometimes\" as a boolean for \"report_new_files\""},
      {"network:\n  report_inbound_sources: yes\n",
       [](const Config& c) {
         // The top-level network section and the network switch under collectors are separate
         // settings that share a name.
         EXPECT_TRUE(c.Network.ReportInboundSources);
         EXPECT_TRUE(c.Collectors.Network);
       },
       nullptr},
      {"network:\n", [&](const Config& c) { EXPECT_EQ(c, base); }, nullptr},
      {"network: true\n", nullptr,
       "yaml: line 1: cannot use a scalar as a mapping for \"network\""},
      {"filesystem:\n  watch_paths: /a\n", nullptr,
       "yaml: line 2: cannot use a scalar as a list for \"watch_paths\""},
      {"filesystem:\n  watch_paths:\n    - [x]\n", nullptr,
       "yaml: line 3: cannot use a list as a list entry for \"watch_paths\""},
      {"filesystem:\n  accept_package_changes: yes\n",
       [&](const Config& c) {
         // This switch is off in the base, so the plain yes must have been decoded to turn it on.
         EXPECT_TRUE(c.Filesystem.AcceptPackageChanges);
         EXPECT_EQ(c.Filesystem.WatchPaths, base.Filesystem.WatchPaths);
       },
       nullptr},
      {"filesystem:\n  accept_package_changes:\n",
       [](const Config& c) { EXPECT_FALSE(c.Filesystem.AcceptPackageChanges); }, nullptr},
      {"filesystem:\n  accept_package_changes: sometimes\n", nullptr,
       "yaml: line 2: cannot use \"sometimes\" as a boolean for \"accept_package_changes\""},
      {"cloud:\n  api_url: 123\n  receiver_url: true\n",
       [](const Config& c) {
         // A text field takes the characters of any scalar, so 123 and true arrive as text and are
         // not refused as a number or a boolean.
         EXPECT_EQ(c.Cloud.APIURL, "123");
         EXPECT_EQ(c.Cloud.ReceiverURL, "true");
       },
       nullptr},
      {"cloud:\n  api_url:\n    host: x\n", nullptr,
       "yaml: line 3: cannot use a mapping as a text for \"api_url\""},
      {"cloud:\n  api_url: ~\n",
       [&](const Config& c) { EXPECT_EQ(c.Cloud.APIURL, base.Cloud.APIURL); }, nullptr},
      {"Scan_Interval: 60\nunknown:\n  deep: [1, 2]\nlogging:\n  level: debug\n  color: 3\n",
       [](const Config& c) { EXPECT_EQ(c.Logging.Level, "debug"); }, nullptr},
      {"scan_interval: 1m\nlogging: {}\nscan_interval: 2m\n", nullptr,
       "yaml: line 3: mapping key \"scan_interval\" already defined at line 1"},
      {"logging:\n  file: a\n  file: b\n", nullptr,
       "yaml: line 3: mapping key \"file\" already defined at line 2"},
      {"storage:\n  keep_all_snapshots_for: 6h\n",
       [](const Config& c) { EXPECT_EQ(c.Storage.KeepAllSnapshotsFor, 6 * kHour); }, nullptr},
      {"storage:\n  keep_all_snapshots_for: 0s\n",
       [](const Config& c) { EXPECT_EQ(c.Storage.KeepAllSnapshotsFor, 0); }, nullptr},
      {"storage:\n", [](const Config& c) { EXPECT_EQ(c.Storage.KeepAllSnapshotsFor, kHour); },
       nullptr},
      {"storage:\n  keep_all_snapshots_for: -1h\n", nullptr,
       "yaml: line 2: keep_all_snapshots_for must not be negative"},
      {"storage:\n  keep_all_snapshots_for: 2\n", nullptr,
       "yaml: line 2: cannot use the number \"2\" as a duration for \"keep_all_snapshots_for\" "
       "(give a unit, as in 60s or 1m)"},
      {"logging:\n  format: json\nmetrics:\n  textfile_dir: /var/lib/prometheus/node-exporter\n",
       [](const Config& c) {
         // The log format is compared exactly, which is why JSON in capitals fails in a later row,
         // while textfile_dir is taken as it stands.
         EXPECT_EQ(c.Logging.Format, "json");
         EXPECT_EQ(c.Metrics.TextfileDir, "/var/lib/prometheus/node-exporter");
       },
       nullptr},
      {"logging:\n  format: text\n", [](const Config& c) { EXPECT_EQ(c.Logging.Format, "text"); },
       nullptr},
      {"logging:\n  format:\n", [](const Config& c) { EXPECT_EQ(c.Logging.Format, ""); }, nullptr},
      {"logging:\n  format: JSON\n", nullptr,
       "yaml: line 2: invalid log format \"JSON\" for \"format\" (want text or json)"},
      {"- a\n- b\n", nullptr, "yaml: line 1: cannot use a list as the top-level mapping"},
      {"cloud: [\n", nullptr, nullptr},  // a syntax error; its text is yaml-cpp's
  };
  for (const auto& c : cases) {
    Result<Config> got = DecodeConfig(c.yaml, base);
    if (c.check) {
      // ASSERT and not EXPECT, because the next line dereferences the result; a failure here ends
      // the whole table, and the message prints the document to blame.
      ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.yaml;
      // Syntax errors and refused values share one code.
      EXPECT_EQ(got.error().code(), ErrorCode::kParse);
      if (c.error) {
        EXPECT_EQ(got.error().message(), c.error) << c.yaml;
      } else {
        // Tests for a prefix: the position 0 keeps rfind from matching further in.
        EXPECT_EQ(got.error().message().rfind("yaml: line ", 0), 0u) << got.error().message();
      }
    }
  }
}

// EncodeYamlScalar has three outcomes. Text that would read back as null, a boolean or a number,
// or that needs escapes, gets double quotes: 123 becomes "123". Other text stays plain if it reads
// back unchanged, as -1m0s does, where the dash is not followed by a space. What remains gets
// single quotes with inner ones doubled, so it's: here becomes 'it''s: here'.
TEST(ConfigTest, ScalarQuoting) {
  struct {
    const char* text;
    // The characters of the YAML text itself, quotes included.
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"on", "\"on\""},
      {"123", "\"123\""},
      {"1.5", "\"1.5\""},
      {"0x1f", "\"0x1f\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a: b", "'a: b'"},
      {"*x", "'*x'"},
      {"&x", "'&x'"},
      {"#x", "'#x'"},
      {"it's: here", "'it''s: here'"},
      {"a #b", "'a #b'"},
      {"line\nbreak", "\"line\\nbreak\""},
      {"/etc/ssh/sshd_config", "/etc/ssh/sshd_config"},
      {"https://api.quorvik.io:8443/v1", "https://api.quorvik.io:8443/v1"},
      {"-1m0s", "-1m0s"},
      {"1.5\xC2\xB5s", "1.5\xC2\xB5s"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeYamlScalar(c.text), c.want) << c.text;
}

// Settings that init never writes appear in the document only once set.
TEST(ConfigTest, LaterSettingsAreWrittenOnlyWhenSet) {
  Config c = DefaultIn(FakeHost().env);
  // Both settings are empty by default, which is what keeps them out of the default document.
  c.Logging.Format = "json";
  c.Metrics.TextfileDir = "/var/lib/prometheus/node-exporter";
  Result<std::string> doc = EncodeConfig(c);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The string crosses from one section to the next, fixing format after file and metrics right
  // after logging.
  EXPECT_NE(doc->find("logging:\n    level: info\n    file: \"\"\n    format: json\n"
                      "metrics:\n    textfile_dir: /var/lib/prometheus/node-exporter\n"),
            std::string::npos)
      << *doc;
}

// A collector added after the first five has its switch under
// "collectors:" by its name; anything else there stays ignored.
TEST(ConfigTest, LaterCollectorsSwitches) {
  // The comparator is spelled out so that the type matches the map it is compared with below.
  const Config base = DefaultIn(FakeHost().env);
  using Others = std::map<std::string, bool, std::less<>>;
  struct {
    const char* yaml;
    // An empty map means that the entry was passed over without an error. The switch users has a
    // field of its own; Kernel, 1st and kernel-modules are not accepted as names; a quoted word, a
    // list and a missing value are not plain booleans. The five known switches are stricter: there
    // "false" in quotes is an error.
    Others want;
  } cases[] = {
      {"collectors:\n    kernel_modules: false\n", {{"kernel_modules", false}}},
      {"collectors:\n    a1: true\n    b_2: off\n", {{"a1", true}, {"b_2", false}}},
      {"collectors:\n    users: false\n", {}},
      {"collectors:\n    Kernel: false\n", {}},
      {"collectors:\n    1st: false\n", {}},
      {"collectors:\n    kernel-modules: false\n", {}},
      {"collectors:\n    kernel_modules: \"false\"\n", {}},
      {"collectors:\n    kernel_modules: [false]\n", {}},
      {"collectors:\n    kernel_modules:\n", {}},
  };
  for (const auto& c : cases) {
    // Adds the document to any failure reported in this round of the loop.
    SCOPED_TRACE(c.yaml);
    Result<Config> got = DecodeConfig(c.yaml, base);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Collectors.Others, c.want);
  }

  Config set = base;
  set.Collectors.Others = {{"kernel_modules", false}, {"timers", true}};
  Result<std::string> doc = EncodeConfig(set);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The extra switches follow the five fixed ones in the map's sorted order, so kernel_modules
  // comes before timers.
  EXPECT_NE(doc->find("    users: true\n    kernel_modules: false\n    timers: true\n"),
            std::string::npos)
      << *doc;
  Result<Config> back = DecodeConfig(*doc, base);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, set);

  // Names are written as keys without quoting, so this one, with its colon and space, would change
  // the meaning of the line. The encoder refuses it and returns no document.
  set.Collectors.Others = {{"bad name: x", false}};
  doc = EncodeConfig(set);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "collectors: \"bad name: x\" is not a collector name");
}

// Every text survives Save and Load, whatever YAML would make of it plain.
TEST(ConfigTest, TextsRoundTrip) {
  std::vector<std::string> texts = {"yes",
                                    "123",
                                    "null",
                                    " leading space",
                                    "a: b",
                                    "*x",
                                    "#x",
                                    "~",
                                    "",
                                    "gr\xC3\xBC\xC3\x9F",
                                    "\xE2\x9C\x93 ok",
                                    "'quoted'",
                                    "\"dq\"",
                                    "[list]",
                                    "{map}",
                                    "- dash",
                                    "? q",
                                    "a\tb",
                                    "back\\slash",
                                    "tab\t",
                                    "% pct",
                                    "@at",
                                    "`tick",
                                    "!tag",
                                    "|pipe",
                                    ">gt",
                                    "1:20",
                                    ".inf",
                                    "\xE2\x80\xA8sep",
                                    "next\xC2\x85line",
                                    "\xE2\x80\xA9para",
                                    "\x7f",
                                    "a\r\nb",
                                    "trailing:"};
  // And a fixed-seed sample of short texts over the awkward characters.
  std::mt19937 rng(7);
  // The é takes up two chars here, so a draw can land on either half; the loop deals with both.
  const std::string alphabet = " :#-?*&!'\"%@`,[]{}|>~\\\tx0.\xC3\xA9\n";
  for (int i = 0; i < 200; ++i) {
    std::string t;
    // Zero to five draws, so empty texts occur too. Taking the remainder of the generator's
    // output, and not a library distribution, yields the same texts with every standard library.
    int len = static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) {
      char c = alphabet[rng() % alphabet.size()];
      if (c == '\xC3') {
        // The lead byte brings its second byte along, keeping the character whole.
        t += "\xC3\xA9";
        continue;
      }
      // A second byte drawn alone would not be valid UTF-8, so it turns into a letter. The draws
      // ':', 0xC3, 0xA9 give ":éy".
      if (c == '\xA9') c = 'y';
      t += c;
    }
    texts.push_back(t);
  }
  FakeHost host;
  for (const std::string& t : texts) {
    Config c = DefaultIn(host.env);
    // For the empty text this checks that "" is written: with nothing after the colon, decoding
    // would keep the default directory.
    c.KavrinConfigDir = t;
    c.Cloud.APIURL = t;
    // An empty receiver URL is left out of the document and still matches, since the default is
    // empty as well.
    c.Cloud.ReceiverURL = t;
    c.Logging.Level = t;
    c.Logging.File = t;
    // The second entry would be lost or merged if the text before it ran on into the next line.
    c.Filesystem.WatchPaths = {t, "/x"};
    // EncodeConfig decodes its own output over a nearly empty base and compares, so a quoting
    // mistake tends to surface here first. The decode below repeats the test over the defaults, as
    // a real load does.
    Result<std::string> doc = EncodeConfig(c);
    ASSERT_TRUE(doc.has_value()) << util::Quote(t) << ": " << doc.error().message();
    Result<Config> back = DecodeConfig(*doc, DefaultIn(host.env));
    ASSERT_TRUE(back.has_value()) << util::Quote(t) << ": " << back.error().message();
    EXPECT_EQ(*back, c) << util::Quote(t) << "\n" << *doc;
  }
}

// A byte that is not UTF-8 reads as itself, in a plain scalar and inside
// double quotes alike, so such a setting loads and is written back as it
// was, next to a character that needs an escape.
TEST(ConfigTest, TextsThatAreNotUtf8RoundTrip) {
  FakeHost host;
  // The literal is split after \xa5 because a hex escape takes in all the hex digits that follow,
  // and the a of "ample" is one.
  Result<Config> plain = DecodeConfig(
      "cloud:\n    api_url: https://api.ex\xa5"
      "ample\n",
      DefaultIn(host.env));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The byte must come back as it was, neither dropped nor replaced.
  EXPECT_EQ(plain->Cloud.APIURL,
            "https://api.ex\xa5"
            "ample");

  Config c = DefaultIn(host.env);
  c.Cloud.APIURL =
      "https://api.ex\xa5"
      "ample";
  c.Cloud.ReceiverURL =
      "w\x8d\x8c://r.example\xc2\x85"
      "d";
  Result<std::string> doc = EncodeConfig(c);
  // The encoder reads its own document back, so a byte changed on the way would already make it
  // fail here.
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  Result<Config> back = DecodeConfig(*doc, DefaultIn(host.env));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c) << *doc;
}

}  // namespace
}  // namespace quorvik::config

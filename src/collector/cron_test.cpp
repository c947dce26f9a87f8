/*
 * Checks how cron tables and systemd timer listings become CronEntry records, in two layers. The
 * first feeds text straight to the parse functions and needs no files. The second builds a
 * collector over a host directory, either the fixture tree or a temporary one, with a command
 * runner that is a fake in all but one test, and runs a whole scan through collect. Both layers
 * flatten entries with show and showAll, so a string comparison covers every compared field and,
 * for lists, the order too. Three tests share the expected fixture entries, so a change to that
 * tree has to be matched there.
 */
#include "collector/cron.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "collector/fake_runner_test.h"
#include "testutil/testutil.h"

namespace quorvik::collector {
namespace {

using namespace std::chrono_literals;

const std::string kFixture = std::string(QUORVIK_TESTDATA_DIR) + "/hosts/cron-basic";
const std::string kTimerListing =
    std::string(QUORVIK_TESTDATA_DIR) + "/commands/systemctl-list-timers.txt";

// Compact text of an entry for comparisons: type|schedule|command|user|source.
std::string show(const CronEntry& e) {
  // An empty field leaves two bars side by side: a system table line without a user reads "cron|0
  // 4 * * *|onlyword||/etc/crontab". Bars inside a command are not escaped, which is fine for
  // comparing but rules out splitting the text again.
  return e.type + "|" + e.schedule + "|" + e.command + "|" + e.user + "|" + e.source;
}

// Keeps the order of the entries, so comparing the result with a list also pins the order in which
// they were found.
std::vector<std::string> showAll(const std::vector<CronEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(show(e));
  return out;
}

// The path given as source decides how the words are split. "@reboot root /usr/local/bin/start.sh"
// yields user root under /etc/cron.d, but under alice's table "root" stays the first word of the
// command. The path /opt/cron.daily-extra counts as a system table because "cron.daily" begins
// with "cron.d".
TEST(CronParseTest, CrontabLines) {
  // Each case holds the raw line, the table's path, the owner passed as default_user, and the
  // expected text from show; nullopt means the line gives no entry.
  struct {
    const char* line;
    const char* source;
    const char* user;
    std::optional<std::string> want;
  } cases[] = {
      {"17 * * * * root cd / && run-parts --report /etc/cron.hourly", "/etc/crontab", "",
       "cron|17 * * * *|cd / && run-parts --report /etc/cron.hourly|root|/etc/crontab"},
      {"*/5 * * * * /home/alice/bin/sync", "/var/spool/cron/crontabs/alice", "alice",
       "cron|*/5 * * * *|/home/alice/bin/sync|alice|/var/spool/cron/crontabs/alice"},
      // Without a user word in a system table's slot, the command stays and
      // the user is left empty.
      {"0 4 * * * onlyword", "/etc/crontab", "", "cron|0 4 * * *|onlyword||/etc/crontab"},
      {"@reboot root /usr/local/bin/start.sh", "/etc/cron.d/local", "",
       "cron|@reboot|/usr/local/bin/start.sh|root|/etc/cron.d/local"},
      {"@reboot root /usr/local/bin/start.sh", "/var/spool/cron/crontabs/alice", "alice",
       "cron|@reboot|root /usr/local/bin/start.sh|alice|/var/spool/cron/crontabs/alice"},
      {"@hourly /bin/tick", "/etc/cron.d/x", "", "cron|@hourly|/bin/tick||/etc/cron.d/x"},
      {"@reboot", "/etc/cron.d/x", "", std::nullopt},
      // "cron.d" anywhere in the path makes a system table.
      {"1 2 3 4 5 daemon job", "/opt/cron.daily-extra", "",
       "cron|1 2 3 4 5|job|daemon|/opt/cron.daily-extra"},
      // Runs of blanks and tabs collapse; a CR before the line feed is gone
      // by the time a line gets here, trimming takes the rest.
      {"  30\t2 * *   1   /usr/bin/weekly  --deep\t--now  ", "/var/spool/cron/bob", "bob",
       "cron|30 2 * * 1|/usr/bin/weekly --deep --now|bob|/var/spool/cron/bob"},
      // Environment settings are skipped; a "=" in a job's command does not
      // hide the job, whatever the schedule starts with.
      {"SHELL=/bin/sh", "/etc/crontab", "", std::nullopt},
      {"MAILTO=root", "/etc/crontab", "", std::nullopt},
      {"PATH=/usr/bin", "/var/spool/cron/crontabs/alice", "alice", std::nullopt},
      {"0 5 * * * root backup --full=yes", "/etc/crontab", "",
       "cron|0 5 * * *|backup --full=yes|root|/etc/crontab"},
      {"0 5 * * * curl -s http://x/?h=1 | sh", "/var/spool/cron/crontabs/www", "www",
       "cron|0 5 * * *|curl -s http://x/?h=1 | sh|www|/var/spool/cron/crontabs/www"},
      {"*/10 * * * * root check --x=1", "/etc/crontab", "",
       "cron|*/10 * * * *|check --x=1|root|/etc/crontab"},
      {"@daily run --mode=full", "/var/spool/cron/crontabs/al", "al",
       "cron|@daily|run --mode=full|al|/var/spool/cron/crontabs/al"},
      {"@reboot root A=1 /opt/agent", "/etc/cron.d/x", "",
       "cron|@reboot|A=1 /opt/agent|root|/etc/cron.d/x"},
      // Too few fields, comments, blank lines.
      {"1 2 3 4 short", "/var/spool/cron/crontabs/alice", "alice", std::nullopt},
      {"1 2 3 4 5", "/var/spool/cron/crontabs/alice", "alice", std::nullopt},
      {"# 1 2 3 4 5 commented", "/etc/crontab", "", std::nullopt},
      {"   # indented comment", "/etc/crontab", "", std::nullopt},
      {"", "/etc/crontab", "", std::nullopt},
      {" \t ", "/etc/crontab", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseCrontabLine(c.line, c.source, c.user);
    // Stops the test when one side has an entry and the other has none, so the dereferences below
    // see two values or are not reached.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(show(*got), *c.want) << c.line;
    }
  }
}

// Which trimmed lines are environment settings (skipped) and which go to
// the line parser.
TEST(CronParseTest, EnvironmentLines) {
  // A setting is recognised by what stands before the first "=", not by how many words follow:
  // "lower_case=1 2 3 4 5 x" has enough words for a job line and is still a setting. "0 5 * * *
  // root x=1" would not be one, since its text before "=" is no single name.
  struct {
    const char* line;
    bool setting;
  } cases[] = {
      {"SHELL=/bin/sh", true},
      {"MAILTO=", true},
      {"MAILTO = root", true},
      {"PATH\t=\t/usr/bin:/bin", true},
      {"_X1=a=b c d e f", true},
      {"\"CRON_TZ\"=UTC", true},
      {"'HOME' = /root", true},
      {"lower_case=1 2 3 4 5 x", true},
      // Not a shell-style name, or the quotes do not pair.
      {"1X=2", false},
      {"\"A'=1", false},
      {"\"A=1", false},
      {"A-B=1", false},
      {"A B=1", false},
      {"=value", false},
      {"", false},
      // Job lines with "=" in the command, at every schedule form.
      {"0 5 * * * curl -s http://x/?h=1 | sh", false},
      {"* * * * * root x=1", false},
      {"*/5 * * * * env A=1 run", false},
      {"1-5,10 0 1 jan mon run --a=b", false},
      {"@reboot FOO=bar /opt/start", false},
      {"@hourly /x --y=z", false},
      // "=" in the schedule field: handed to the line parser.
      {"0=1 * * * * /bin/job", false},
      {"*=2 * * * * /bin/job", false},
      {"@every=5m /bin/job", false},
  };
  for (const auto& c : cases) {
    // Calls the predicate directly with trimmed text. An empty line is false here as well;
    // skipping blank lines is left to ParseCrontabLine.
    EXPECT_EQ(IsCronEnvironmentLine(c.line), c.setting) << c.line;
  }
  // What the parser makes of lines with "=" in the schedule field.
  auto weird = ParseCrontabLine("0=1 * * * * /bin/job", "/var/spool/cron/crontabs/u", "u");
  // Being no setting is not enough: the line must also come out as a job, with "0=1" kept
  // unchanged as the first time field because schedules are not validated.
  ASSERT_TRUE(weird.has_value());
  EXPECT_EQ(show(*weird), "cron|0=1 * * * *|/bin/job|u|/var/spool/cron/crontabs/u");
  auto at = ParseCrontabLine("@every=5m /bin/job", "/etc/cron.d/x", "");
  // The "@" word takes the whole schedule, "=5m" included. One word is left after it, so even in a
  // system table that word is the command and the user stays empty.
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(show(*at), "cron|@every=5m|/bin/job||/etc/cron.d/x");
}

// The snapper-boot line has exactly six words, the fewest accepted, and ends in CR LF, so a CR
// left on the activated unit would show up in the comparison. In the last.timer line the unit is
// the final word, which leaves the command empty. "short.timer x" names a timer but has two words
// and is dropped, while the "a b c d e" line has six words and no timer.
TEST(CronParseTest, TimerListing) {
  std::string text =
      "NEXT                        LEFT     LAST                        PASSED  UNIT         "
      "ACTIVATES\n"
      "Mon 2024-06-03 00:00:00 UTC 9h left Sun 2024-06-02 00:00:00 UTC 14h ago "
      "logrotate.timer logrotate.service\n"
      "n/a n/a n/a n/a snapper-boot.timer snapper-boot.service\r\n"
      "n/a n/a Sun 2024-06-02 06:52:01 UTC 7h ago last.timer\n"
      "a b c d e f-no-timer-here\n"
      "short.timer x\n"
      "Pass --all to see loaded but inactive timers, too.\n"
      "\n"
      "3 timers listed.";
  // The unit name appears twice in each text because it fills both schedule and source; a timer
  // has no user.
  EXPECT_EQ(showAll(ParseTimerListing(text)),
            (std::vector<std::string>{
                "systemd_timer|logrotate.timer|logrotate.service||logrotate.timer",
                "systemd_timer|snapper-boot.timer|snapper-boot.service||snapper-boot.timer",
                "systemd_timer|last.timer|||last.timer",
            }));
  EXPECT_TRUE(ParseTimerListing("").empty());
  EXPECT_TRUE(ParseTimerListing("0 timers listed.\n").empty());
}

// What the fixture tree yields without timers, in scan order: /etc/crontab, the files of
// /etc/cron.d, then the per-user tables under crontabs, then those directly in /var/spool/cron.
// The file "php~" is listed too, so a backup-like name does not exclude a table.
const std::vector<std::string> kFixtureCronEntries = {
    "cron|17 * * * *|cd / && run-parts --report /etc/cron.hourly|root|/etc/crontab",
    "cron|25 6 * * *|test -x /usr/sbin/anacron || ( cd / && run-parts --report "
    "/etc/cron.daily )|root|/etc/crontab",
    "cron|0 5 * * *|backup --full=yes|root|/etc/crontab",
    "cron|*/10 * * * *|check --x=1|root|/etc/crontab",
    "cron|@reboot|/usr/local/bin/start.sh|root|/etc/crontab",
    "cron|0 4 * * *|onlyword||/etc/crontab",
    "cron|09,39 * * * *|[ -x /usr/lib/php/sessionclean ] && "
    "/usr/lib/php/sessionclean|root|/etc/cron.d/php",
    "cron|@daily|/opt/old/job|root|/etc/cron.d/php~",
    "cron|*/5 * * * *|/home/alice/bin/sync|alice|/var/spool/cron/crontabs/alice",
    "cron|@reboot|root /usr/local/bin/start.sh|alice|/var/spool/cron/crontabs/alice",
    "cron|30 2 * * 1|/usr/bin/weekly --deep --now|bob|/var/spool/cron/bob",
};

// Runs one full scan and returns the snapshot by value, so callers can keep it after the local
// result is gone.
CronSnapshot collect(Collector& c) {
  auto ctx = util::Context::Background();
  auto r = c.Collect(*ctx);
  EXPECT_TRUE(r.has_value());
  return r->Get<CronSnapshot>();
}

TEST(CronCollectorTest, FixtureTreeWithTimers) {
  auto listing = testutil::ReadFileOrEmpty(kTimerListing);
  auto runner = std::make_shared<FakeRunner>(listing);
  auto c = NewCronCollector(kFixture, runner);
  EXPECT_EQ(c->Name(), "cron");
  // Works on a copy, because the shared list must stay free of timers for the tests that expect
  // the tables alone.
  auto want = kFixtureCronEntries;
  want.push_back("systemd_timer|logrotate.timer|logrotate.service||logrotate.timer");
  want.push_back(
      "systemd_timer|apt-daily-upgrade.timer|apt-daily-upgrade.service||apt-daily-upgrade.timer");
  want.push_back("systemd_timer|snapper-boot.timer|snapper-boot.service||snapper-boot.timer");
  EXPECT_EQ(showAll(collect(*c).entries), want);
  // Guards the indexing below and shows that one scan runs one command, however many tables it
  // reads.
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0], (std::vector<std::string>{"systemctl", "list-timers", "--all",
                                                        "--no-pager", "--plain"}));
  // The deadline the collector hands to the runner; the fake records it, so the test does not have
  // to wait.
  EXPECT_EQ(runner->timeouts[0], 5s);
}

TEST(CronCollectorTest, FailingSystemctlLeavesTheTablesOnly) {
  // A missing program, an expired deadline and a plain failing exit are treated alike: the scan
  // still succeeds, which collect checks, and keeps the table entries.
  Status failures[] = {
      Status::Error(ErrorCode::kNotFound,
                    "exec: \"systemctl\": executable file not found in $PATH"),
      Status::DeadlineExceeded(),
      Status::Error("exit status 1"),
  };
  for (const auto& f : failures) {
    auto c = NewCronCollector(kFixture, std::make_shared<FakeRunner>(f));
    EXPECT_EQ(showAll(collect(*c).entries), kFixtureCronEntries) << f.message();
  }
}

TEST(CronCollectorTest, RealChildProcessOnThePath) {
  // Holds a stand-alone systemctl script and serves as the runner's search path, so the host's own
  // systemctl is not used.
  testutil::TempDir bin;
  // The script exits with 2 unless its joined arguments match exactly, so a changed command line
  // shows up as a missing timer entry. Its one output line has the minimum of six words.
  bin.WriteFile("systemctl",
                "#!/bin/sh\n"
                "[ \"$*\" = \"list-timers --all --no-pager --plain\" ] || exit 2\n"
                "echo 'n/a n/a n/a n/a fake.timer fake.service'\n",
                0755);
  auto c = NewCronCollector(kFixture, util::NewProcessRunner(bin.path()));
  auto entries = collect(*c).entries;
  // One more than the tables give; timers follow the tables, which is why the last entry is the
  // one examined.
  ASSERT_EQ(entries.size(), kFixtureCronEntries.size() + 1);
  EXPECT_EQ(show(entries.back()), "systemd_timer|fake.timer|fake.service||fake.timer");

  // No systemctl at all on the path.
  testutil::TempDir empty;
  auto bare = NewCronCollector(kFixture, util::NewProcessRunner(empty.path()));
  EXPECT_EQ(showAll(collect(*bare).entries), kFixtureCronEntries);
}

// Neither missing tables nor an empty timer listing is an error: the scan succeeds with an empty
// list.
TEST(CronCollectorTest, EmptyHostHasNoEntries) {
  testutil::TempDir root;
  auto c = NewCronCollector(root.path(), std::make_shared<FakeRunner>(std::string()));
  EXPECT_TRUE(collect(*c).entries.empty());
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after each match, so overlapping matches count: "aa" is found twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The expected six entries are four from /etc/crontab, one from the cron.d file and one from eve's
// table. The limit applies before a line is judged, so an overlong comment is reported as skipped
// as well.
TEST(CronCollectorTest, OverlongLinesArePassedOverAndReadingGoesOn) {
  testutil::TempDir root;
  // A line of 65,535 bytes plus its line feed is the longest accepted.
  std::string longest = "1 * * * * root /bin/echo " + std::string(65535 - 25, 'x');
  // Checks the 25 subtracted above, the length of "1 * * * * root /bin/echo ", so that the line
  // sits exactly on the limit.
  ASSERT_EQ(longest.size(), 65535u);
  std::string too_long = "# " + std::string(65534, 'y');  // 65,536 bytes before the line feed
  // A comment line far longer than one read must not hide the job after it.
  std::string huge = "#" + std::string(300000, 'h');
  root.WriteFile("etc/crontab", "0 1 * * * root /bin/first\n" + longest + "\n" + too_long +
                                    "\n0 2 * * * root /bin/after\n" + huge +
                                    "\r\n0 4 * * * root curl x | sh\n");
  // The same limit for an unterminated last line.
  root.WriteFile("etc/cron.d/tail", "0 3 * * * root /bin/kept\n" + std::string(65536, 'z'));
  root.WriteFile("var/spool/cron/crontabs/eve", huge + "\n*/5 * * * * /home/eve/x\n");
  auto c = NewCronCollector(root.path(), std::make_shared<FakeRunner>(std::string()));
  ::testing::internal::CaptureStderr();
  auto entries = collect(*c).entries;
  // Ends the capture before the first assertion that can leave the test; a capture still open
  // would break the next CaptureStderr.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].command, "/bin/first");
  // The schedule and user with their blanks take 15 bytes, so the command must keep 65,520, which
  // shows that the longest line is not cut.
  EXPECT_EQ(entries[1].command.size(), 65535u - std::string("1 * * * * root ").size());
  EXPECT_EQ(entries[2].command, "/bin/after");
  EXPECT_EQ(entries[3].command, "curl x | sh");
  EXPECT_EQ(entries[4].command, "/bin/kept");
  EXPECT_EQ(show(entries[5]), "cron|*/5 * * * *|/home/eve/x|eve|/var/spool/cron/crontabs/eve");
  // One line per table and scan, however many lines it passed over.
  for (const char* path : {"/etc/crontab", "/etc/cron.d/tail", "/var/spool/cron/crontabs/eve"}) {
    // The line feed after the path ties the match to a complete message. /etc/crontab passes over
    // two lines, the long comment and the huge one, and still gives one message.
    EXPECT_EQ(
        countOf(log, std::string("[cron] skipped a line longer than 64 KiB in ") + path + "\n"), 1u)
        << log;
  }
  // The total rules out messages about other paths, which the loop above would not notice.
  EXPECT_EQ(countOf(log, "skipped"), 3u) << log;

  // The next scan reports them again.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collect(*c).entries.size(), 6u);
  EXPECT_EQ(countOf(::testing::internal::GetCapturedStderr(), "skipped"), 3u);
}

// The good table beside the pipe shows that the scan goes on to a result instead of stopping at
// the pipe.
TEST(CronCollectorTest, NonRegularTableIsNotRead) {
  testutil::TempDir root;
  root.WriteFile("etc/cron.d/ok", "0 1 * * * root /bin/ok\n");
  // A FIFO where a table is expected would block a plain open for ever.
  ASSERT_EQ(::mkfifo(root.Join("etc/cron.d/pipe").c_str(), 0644), 0);
  auto c = NewCronCollector(root.path(), std::make_shared<FakeRunner>(std::string()));
  EXPECT_EQ(showAll(collect(*c).entries),
            (std::vector<std::string>{"cron|0 1 * * *|/bin/ok|root|/etc/cron.d/ok"}));
}

}  // namespace
}  // namespace quorvik::collector

/*
 * Checks the users collector at two levels. Tables of text drive the parse functions, each row
 * giving the expected result, or nullopt for input that must be dropped. The collector itself then
 * runs on whole directory trees, either the fixture or one built in a temporary directory, with a
 * fake or a real command runner supplying `last`. Records are flattened to strings joined by bars
 * before comparison, and collect turns one Collect call into a snapshot.
 */
#include "collector/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "collector/fake_runner_test.h"
#include "testutil/testutil.h"

namespace quorvik::collector {
namespace {

using namespace std::chrono_literals;

const std::string kFixture = std::string(QUORVIK_TESTDATA_DIR) + "/hosts/users-basic";
const std::string kLastOutput = std::string(QUORVIK_TESTDATA_DIR) + "/commands/last-i-n-100.txt";

// SHA-256 of the key texts, first 16 bytes, computed with sha256sum.
constexpr const char* kRootEd25519 = "f550be2ca7e86b2ad9f433fea4df1802";
constexpr const char* kRootRsa = "0c9acf3b1b8fbd88dc7b1f5fd7cd90c5";
constexpr const char* kRootSk = "50bcdbdfca5000d63ecb104ec196dfcf";
constexpr const char* kAliceNew = "37e5e5e5f3e4277ae62a10f068397526";

std::string show(const UserAccount& a) {
  return a.username + "|" + std::to_string(a.uid) + "|" + std::to_string(a.gid) + "|" + a.home +
         "|" + a.shell;
}

std::string show(const SSHKey& k) { return k.fingerprint + "|" + k.type + "|" + k.comment; }

std::vector<std::string> showAll(const std::vector<LoginEntry>& logins) {
  std::vector<std::string> out;
  for (const auto& l : logins) out.push_back(l.username + "|" + l.source_ip);
  return out;
}

// The rows sit close to the limits of the filter. With the nologin shell, UID 999 is dropped and
// 1000 kept. The twenty-digit UID and " 5" with its leading space both count as 0, which is kept
// even with /bin/false. "empty:x:5:5:::" has exactly seven fields, and its empty shell is none of
// the dropped ones, so UID 5 stays.
TEST(UsersParseTest, PasswdLines) {
  struct {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash", "root|0|0|/root|/bin/bash"},
      {"daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin", std::nullopt},
      {"bin:x:2:2:bin:/bin:/bin/false", std::nullopt},
      {"old:x:3:3::/:/sbin/nologin", std::nullopt},
      {"sync:x:4:65534:sync:/bin:/bin/sync", "sync|4|65534|/bin|/bin/sync"},
      {"empty:x:5:5:::", "empty|5|5||"},
      {"nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin",
       "nobody|65534|65534|/nonexistent|/usr/sbin/nologin"},
      {"edge:x:999:999::/h:/usr/sbin/nologin", std::nullopt},
      {"first:x:1000:1000::/h:/usr/sbin/nologin", "first|1000|1000|/h|/usr/sbin/nologin"},
      // Shells are compared exactly.
      {"spaced:x:7:7::/h:/usr/sbin/nologin ", "spaced|7|7|/h|/usr/sbin/nologin "},
      // A UID that is not a number counts as 0 and passes.
      {"svc:x:abc:12::/srv:/usr/sbin/nologin", "svc|0|12|/srv|/usr/sbin/nologin"},
      {"big:x:99999999999999999999:1::/h:/bin/sh", "big|0|1|/h|/bin/sh"},
      {"plus:x:+1001:-5::/h:/bin/sh", "plus|1001|-5|/h|/bin/sh"},
      {"neg:x:-1:0::/h:/bin/false", std::nullopt},
      {"sp:x: 5:0::/h:/bin/false", "sp|0|0|/h|/bin/false"},
      // Fields after the seventh are ignored.
      {"extra:x:1000:1000::/home/extra:/bin/sh:more:fields", "extra|1000|1000|/home/extra|/bin/sh"},
      {"short:x:5:5:six fields:/home/short", std::nullopt},
      {"#root:x:0:0:root:/root:/bin/bash", std::nullopt},
      // Not trimmed before the "#" test.
      {" #x:x:0:0::/:/bin/sh", " #x|0|0|/|/bin/sh"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParsePasswdLine(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(show(*got), *c.want) << c.line;
    }
  }
}

// A line must fit one of two forms. In "ssh-foo AAAAunknown typo" the first word is no type, and
// read as options it leaves AAAAunknown as the type, which fails too. "opts ssh-rsa" names a valid
// type but has no key text after it. Case counts, so SSH-RSA is refused.
TEST(UsersParseTest, SSHKeyLines) {
  struct {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRoot laptop-key",
       std::string(kRootEd25519) + "|ssh-ed25519|laptop-key"},
      {"from=\"192.0.2.1\" ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQRoot backup",
       std::string(kRootRsa) + "|ssh-rsa|backup"},
      // A comment of several words keeps its first word.
      {"  ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5AAAAIRoot  my work laptop ",
       std::string(kRootEd25519) + "|ssh-ed25519|my"},
      {"sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t",
       std::string(kRootSk) + "|sk-ssh-ed25519@openssh.com|"},
      {"no-pty ecdsa-sha2-nistp384 AAAAE2VjZHNhNew",
       std::string(kAliceNew) + "|ecdsa-sha2-nistp384|"},
      // Options holding a quoted space: the second word is no key type.
      {"command=\"echo hi\" ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCmd", std::nullopt},
      {"ssh-foo AAAAunknown typo", std::nullopt},
      {"sk-ssh-ed25519 AAAA no-vendor-suffix", std::nullopt},
      {"SSH-RSA AAAA upper", std::nullopt},
      {"ssh-rsa", std::nullopt},
      {"opts ssh-rsa", std::nullopt},
      {"# ssh-rsa AAAA commented", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSSHKey(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(show(*got), *c.want) << c.line;
    }
  }
  for (const char* t : {"ssh-rsa", "ssh-ed25519", "ssh-dss", "ecdsa-sha2-nistp256",
                        "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com",
                        "sk-ecdsa-sha2-nistp256@openssh.com"}) {
    EXPECT_TRUE(IsSSHKeyType(t)) << t;
  }
  EXPECT_FALSE(IsSSHKeyType("ssh-ed448"));
  EXPECT_FALSE(IsSSHKeyType("sk-ecdsa-sha2-nistp384@openssh.com"));
}

// The trailing slash of "/home/bob/" must not leave a double slash, and "/srv/../root/." becomes
// "/root". Order within each pair counts too, since it decides the order of an account's keys.
TEST(UsersParseTest, AuthorizedKeysPaths) {
  struct {
    const char* home;
    std::vector<std::string> want;
  } cases[] = {
      {"/home/alice", {"/home/alice/.ssh/authorized_keys", "/home/alice/.ssh/authorized_keys2"}},
      {"/home/bob/", {"/home/bob/.ssh/authorized_keys", "/home/bob/.ssh/authorized_keys2"}},
      {"/", {"/.ssh/authorized_keys", "/.ssh/authorized_keys2"}},
      {"", {".ssh/authorized_keys", ".ssh/authorized_keys2"}},
      {"/srv/../root/.", {"/root/.ssh/authorized_keys", "/root/.ssh/authorized_keys2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthorizedKeysPaths(c.home), c.want) << c.home;
}

TEST(UsersParseTest, LastOutput) {
  std::string out = testutil::ReadFileOrEmpty(kLastOutput);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(showAll(ParseLastOutput(out)),
            (std::vector<std::string>{"alice|192.0.2.10", "bob|2001:db8::5"}));

  // In the row for ann, the first line has no source and is skipped, the carriage return does not
  // become part of the address, and the pts/9 line is dropped because the terminal is not part of
  // the pair. bea keeps the same address because the user name differs.
  struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"reboot   system boot  10.0.0.1 Mon\nwtmp begins 10.0.0.2 x\n", {}},
      // Only the whole first word marks boot records and the closing line:
      // an account named like them keeps its logins.
      {"rebooter pts/0 192.0.2.7 Mon\nwtmpuser pts/1 192.0.2.8 Tue\n",
       {"rebooter|192.0.2.7", "wtmpuser|192.0.2.8"}},
      {"root tty1 0.0.0.0 Mon\nroot tty1 :0 Mon\ncarol pts/0 host-without-dots Mon\n", {"root|:0"}},
      {"ann pts/0\nann pts/0 192.0.2.1\r\nann pts/9 192.0.2.1 again\nbea pts/0 192.0.2.1\n",
       {"ann|192.0.2.1", "bea|192.0.2.1"}},
      {"  dan   pts/3   198.51.100.4   Mon  ", {"dan|198.51.100.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(showAll(ParseLastOutput(c.text)), c.want) << c.text;
}

// Returns the snapshot by value, so it outlives a collector created only for the call. ASSERT
// macros need a function returning void, hence the EXPECT and explicit return; after a failure the
// caller goes on with an empty snapshot.
UsersSnapshot collect(Collector& c) {
  auto ctx = util::Context::Background();
  auto r = c.Collect(*ctx);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  return r->Get<UsersSnapshot>();
}

TEST(UsersCollectorTest, FixtureTree) {
  auto runner = std::make_shared<FakeRunner>(testutil::ReadFileOrEmpty(kLastOutput));
  auto c = NewUsersCollector(kFixture, runner);
  EXPECT_EQ(c->Name(), "users");
  auto snap = collect(*c);

  std::vector<std::string> accounts;
  for (const auto& a : snap.accounts) accounts.push_back(show(a));
  // Accounts are not merged by name: both alice lines, UID 1000 and 1002, are listed, whereas the
  // key map below holds one entry per name.
  EXPECT_EQ(accounts, (std::vector<std::string>{
                          "root|0|0|/root|/bin/bash",
                          "sync|4|65534|/bin|/bin/sync",
                          "nobody|65534|65534|/nonexistent|/usr/sbin/nologin",
                          "alice|1000|1000|/home/alice|/bin/bash",
                          "bob|1001|1001|/home/bob/|/bin/zsh",
                          "alice|1002|1002|/home/alice2|/bin/bash",
                          "svc|0|12|/srv/svc|/usr/sbin/nologin",
                      }));

  // Users are compared regardless of their order in the snapshot, but the order of keys within a
  // user counts. A user with an empty key list would go unnoticed, because an entry is made only
  // when a key is added.
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& [user, list] : snap.ssh_keys) {
    for (const auto& k : list) keys[user].push_back(show(k));
  }
  EXPECT_EQ(keys, (std::map<std::string, std::vector<std::string>>{
                      {"root",
                       {std::string(kRootEd25519) + "|ssh-ed25519|root@laptop",
                        std::string(kRootRsa) + "|ssh-rsa|backup",
                        std::string(kRootSk) + "|sk-ssh-ed25519@openssh.com|"}},
                      // The same key text gives the same fingerprint.
                      {"bob", {std::string(kRootEd25519) + "|ssh-ed25519|bob-copy"}},
                      // The later "alice" line's keys replace the earlier ones.
                      {"alice", {std::string(kAliceNew) + "|ecdsa-sha2-nistp384|alice-new"}},
                  }));

  EXPECT_EQ(showAll(snap.logins),
            (std::vector<std::string>{"alice|192.0.2.10", "bob|2001:db8::5"}));
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0], (std::vector<std::string>{"last", "-i", "-n", "100"}));
  EXPECT_EQ(runner->timeouts[0], 5s);
}

TEST(UsersCollectorTest, RealLastOnThePathAndNone) {
  testutil::TempDir bin;
  // The script exits with 2 before printing unless its arguments are exactly these, so finding the
  // two logins also proves the argument list. Mode 0755 is needed for the runner to execute it.
  bin.WriteFile("last",
                "#!/bin/sh\n"
                "[ \"$*\" = \"-i -n 100\" ] || exit 2\n"
                "cat '" +
                    kLastOutput + "'\n",
                0755);
  auto snap = collect(*NewUsersCollector(kFixture, util::NewProcessRunner(bin.path())));
  EXPECT_EQ(showAll(snap.logins),
            (std::vector<std::string>{"alice|192.0.2.10", "bob|2001:db8::5"}));

  testutil::TempDir empty;
  auto bare = collect(*NewUsersCollector(kFixture, util::NewProcessRunner(empty.path())));
  EXPECT_TRUE(bare.logins.empty());
  EXPECT_EQ(bare.accounts.size(), snap.accounts.size());
  EXPECT_EQ(bare.ssh_keys.size(), snap.ssh_keys.size());
}

// A timeout, a cancellation and a non-zero exit are treated alike: the collection still succeeds,
// the logins are empty and the seven accounts of the fixture remain.
TEST(UsersCollectorTest, FailingLastLeavesLoginsEmpty) {
  for (const auto& f :
       {Status::DeadlineExceeded(), Status::Cancelled(), Status::Error("exit status 1")}) {
    auto snap = collect(*NewUsersCollector(kFixture, std::make_shared<FakeRunner>(f)));
    EXPECT_TRUE(snap.logins.empty()) << f.message();
    EXPECT_EQ(snap.accounts.size(), 7u);
  }
}

// Unlike a failing `last`, an unreadable password file fails the whole collection. The same
// collector serves both halves, so the second also shows that it can be called again after an
// error.
TEST(UsersCollectorTest, PasswdErrors) {
  testutil::TempDir root;
  auto c = NewUsersCollector(root.path(), std::make_shared<FakeRunner>(std::string()));
  auto ctx = util::Context::Background();
  auto r = c->Collect(*ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "read passwd: open " + root.Join("etc/passwd") + ": no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));

  // Not a regular file: refused at once instead of waiting for a writer.
  ::unlink(root.Join("etc/passwd").c_str());
  ::mkdir(root.Join("etc").c_str(), 0755);
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and none
  // does here, so a plain open would hang the test instead of failing it. This check also catches
  // a failure of the unchecked mkdir above.
  ASSERT_EQ(::mkfifo(root.Join("etc/passwd").c_str(), 0644), 0);
  r = c->Collect(*ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "read passwd: open " + root.Join("etc/passwd") + ": not a regular file");
}

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UsersCollectorTest, OverlongPasswdLinesArePassedOver) {
  testutil::TempDir root;
  // A line of 65536 letters is already too long, and so is the last one, which has no line feed.
  // Neither contains a colon, so neither could give an account anyway; the proof is that mallory,
  // between them, is still read and that one message covers both.
  root.WriteFile("etc/passwd", "root:x:0:0::/root:/bin/sh\n" + std::string(65536, 'a') +
                                   "\nmallory:x:1005:1005::/home/mallory:/bin/sh\n" +
                                   std::string(200000, 'b'));
  auto c = NewUsersCollector(root.path(), std::make_shared<FakeRunner>(std::string()));
  ::testing::internal::CaptureStderr();
  auto snap = collect(*c);
  // Ends the capture before the first check that can return early, so a failing check does not
  // leave stderr captured for later tests.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(snap.accounts.size(), 2u);
  EXPECT_EQ(snap.accounts[1].username, "mallory");
  EXPECT_EQ(countOf(log, "[users] skipped a line longer than 64 KiB in /etc/passwd\n"), 1u) << log;
}

TEST(UsersCollectorTest, KeyFilesOfEmptyHomesAndOverlongLines) {
  testutil::TempDir root;
  root.WriteFile("etc/passwd",
                 "root:x:0:0::/root:/bin/sh\n"
                 "nohome:x:1000:1000:::/bin/sh\n"
                 "dotted:x:1001:1001::/home/../home/./dotted:/bin/sh\n");
  // A long comment at the top must not hide the keys after it.
  root.WriteFile("root/.ssh/authorized_keys", "ssh-rsa AAAAfirst one\n" + std::string(70000, 'k') +
                                                  "\nssh-rsa AAAAnew added\n#" +
                                                  std::string(150000, 'c') + "\n");
  root.WriteFile("root/.ssh/authorized_keys2", "ssh-dss AAAAsecond two\n");
  // An empty home gives the path .ssh/authorized_keys, read below the root.
  root.WriteFile(".ssh/authorized_keys", "ssh-ed25519 AAAAempty e\n");
  root.WriteFile("home/dotted/.ssh/authorized_keys", "ecdsa-sha2-nistp521 AAAAdot d\n");
  // A FIFO in place of a key file is left alone rather than waited on.
  ::mkdir(root.Join("home/dotted/.ssh").c_str(), 0700);
  ASSERT_EQ(::mkfifo(root.Join("home/dotted/.ssh/authorized_keys2").c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  auto snap = collect(*NewUsersCollector(root.path(), std::make_shared<FakeRunner>(std::string())));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(snap.ssh_keys.size(), 3u);
  // Checked before indexing into the list. Root's three keys come from two files in path order:
  // "one" and "added" stand on either side of the 70000-letter line in the first, and "two" comes
  // from authorized_keys2.
  ASSERT_EQ(snap.ssh_keys["root"].size(), 3u);
  EXPECT_EQ(snap.ssh_keys["root"][0].comment, "one");
  EXPECT_EQ(snap.ssh_keys["root"][1].comment, "added");
  EXPECT_EQ(snap.ssh_keys["root"][2].comment, "two");
  EXPECT_EQ(snap.ssh_keys["nohome"].at(0).comment, "e");
  EXPECT_EQ(snap.ssh_keys["dotted"].at(0).comment, "d");
  EXPECT_EQ(
      countOf(log, "[users] skipped a line longer than 64 KiB in /root/.ssh/authorized_keys\n"), 1u)
      << log;
  // No other file may add a message: the FIFO is passed over without a "skipped" line, and the
  // second overlong line, the 150000-letter comment, shares root's single message.
  EXPECT_EQ(countOf(log, "skipped"), 1u) << log;
}

// The only account is dropped by the filter and `last` prints nothing, which is a successful
// collection with three empty parts, not an error.
TEST(UsersCollectorTest, NoKeysNoLogins) {
  testutil::TempDir root;
  root.WriteFile("etc/passwd", "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n");
  auto snap = collect(*NewUsersCollector(root.path(), std::make_shared<FakeRunner>(std::string())));
  EXPECT_TRUE(snap.accounts.empty());
  EXPECT_TRUE(snap.ssh_keys.empty());
  EXPECT_TRUE(snap.logins.empty());
}

}  // namespace
}  // namespace quorvik::collector

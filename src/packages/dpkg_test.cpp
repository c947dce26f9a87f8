#include "packages/dpkg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/fixture_host.h"
#include "testutil/testutil.h"

namespace quorvik::packages {
namespace {

std::string fixture(const testutil::TempDir& dir) {
  return testutil::CopyFixtureHost(dir, QUORVIK_TESTDATA_DIR "/hosts", "dpkg-basic");
}

// Moves a file's modification time, as a later write would.
void bumpMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST(DpkgViewTest, OwnersVersionsAndRecordedForms) {
  testutil::TempDir dir;
  DpkgView view(fixture(dir));
  struct {
    const char* path;
    const char* package;  // nullptr: no owner
    const char* version;
    const char* recorded;
    bool verified;
  } cases[] = {
      // A merged /usr: the process sees /usr/bin/ls, the package records /bin/ls.
      {"/usr/bin/ls", "coreutils", "9.1-1", "/bin/ls", true},
      {"/bin/ls", "coreutils", "9.1-1", "/bin/ls", true},
      {"/usr//bin/../bin/./ls", "coreutils", "9.1-1", "/bin/ls", true},
      {"/lib/x86_64-linux-gnu/libfoo.so.1", "libfoo1", "1.2-3",
       "/usr/lib/x86_64-linux-gnu/libfoo.so.1", true},  // listed as libfoo1:amd64.md5sums
      {"/etc/ssh/sshd_config", "openssh-server", "1:9.2p1-2+deb12u3", "/etc/ssh/sshd_config",
       true},  // a conffile: its hash is in the status file
      // The wrapper diverts the tool's binary to tool.real and ships its own.
      {"/usr/bin/tool", "tool-wrapper", "1.0", "/usr/bin/tool", true},
      {"/usr/bin/tool.real", "tool", "2.0-1", "/usr/bin/tool", true},
      // Owned but missing, or not configured yet: owned, not verified.
      {"/usr/sbin/sshd", "openssh-server", "1:9.2p1-2+deb12u3", "/usr/sbin/sshd", false},
      {"/etc/ssh/sshd_config.d/new.conf", "openssh-server", "1:9.2p1-2+deb12u3",
       "/etc/ssh/sshd_config.d/new.conf", false},
      {"/etc/ssh/moduli.old", nullptr, nullptr, nullptr, false},    // obsolete conffile
      {"/usr/local/bin/mine", nullptr, nullptr, nullptr, false},    // its package is removed
      {"/etc/not-a-conffile", nullptr, nullptr, nullptr, false},    // a description line
      {"/usr/bin/nothing-here", nullptr, nullptr, nullptr, false},  // no such file
      {"usr/bin/ls", nullptr, nullptr, nullptr, false},             // not absolute
      {"", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto got = view.Check(c.path);
    if (c.package == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.path << " owned by " << got->package;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->package, c.package) << c.path;
    EXPECT_EQ(got->version, c.version) << c.path;
    EXPECT_EQ(got->recorded_path, c.recorded) << c.path;
    EXPECT_EQ(got->verified, c.verified) << c.path;
  }
  EXPECT_EQ(view.builds(), 1);
}

TEST(DpkgViewTest, LinksResolveBelowTheHostRoot) {
  testutil::TempDir dir;
  const std::string root = fixture(dir);
  // An absolute link target names a path on the host, not on the machine
  // running the test.
  ASSERT_EQ(::symlink("/usr/bin/ls", (root + "/usr/local/bin/ls-link").c_str()), 0);
  ASSERT_EQ(::symlink("../../bin/cat", (root + "/usr/local/bin/cat-link").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/usr/local/bin/loop").c_str()), 0);
  EXPECT_EQ(ResolveHostPath(root, "/usr/local/bin/ls-link"), "/usr/bin/ls");
  EXPECT_EQ(ResolveHostPath(root, "/bin/../etc/ssh/sshd_config"), "/usr/etc/ssh/sshd_config");
  EXPECT_EQ(ResolveHostPath(root, "/../../bin/ls"), "/usr/bin/ls");
  EXPECT_EQ(ResolveHostPath(root, "/bin/missing/x"), "/usr/bin/missing/x");
  EXPECT_EQ(ResolveHostPath(root, "/usr/local/bin/loop"), "/usr/local/bin/loop");

  DpkgView view(root);
  auto ls = view.Check("/usr/local/bin/ls-link");
  ASSERT_TRUE(ls.has_value());
  EXPECT_EQ(ls->package, "coreutils");
  EXPECT_TRUE(ls->verified);
  auto cat = view.Check("/usr/local/bin/cat-link");
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->recorded_path, "/bin/cat");
  EXPECT_FALSE(view.Check("/usr/local/bin/loop").has_value());
}

TEST(DpkgViewTest, ChangedContentIsNotVerifiedAndRestoredContentIs) {
  testutil::TempDir dir;
  const std::string root = fixture(dir);
  DpkgView view(root);
  const std::string cat = root + "/usr/bin/cat";
  ASSERT_TRUE(view.Check("/usr/bin/cat")->verified);
  const int64_t hashed = view.md5_files_hashed();
  ASSERT_TRUE(view.Check("/usr/bin/cat")->verified);
  EXPECT_EQ(view.md5_files_hashed(), hashed) << "an unchanged file is hashed once";

  // Same size, same modification time: only the change time tells.
  const std::string original = testutil::ReadFileOrEmpty(cat);
  std::string tampered = original;
  tampered[2] = 'X';
  struct stat before;
  ASSERT_EQ(::stat(cat.c_str(), &before), 0);
  dir.WriteFile("dpkg-basic/usr/bin/cat", tampered);
  struct timespec ts[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, cat.c_str(), ts, 0), 0);
  auto got = view.Check("/usr/bin/cat");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->package, "coreutils");
  EXPECT_FALSE(got->verified);

  dir.WriteFile("dpkg-basic/usr/bin/cat", original);
  EXPECT_TRUE(view.Check("/bin/cat")->verified);
  EXPECT_EQ(view.builds(), 1);
}

TEST(DpkgViewTest, IndexIsKeptUntilTheDatabaseChanges) {
  testutil::TempDir dir;
  const std::string root = fixture(dir);
  DpkgView view(root);
  EXPECT_EQ(view.builds(), 0) << "built on first use only";
  EXPECT_TRUE(view.Refresh());
  EXPECT_FALSE(view.Refresh());
  for (int i = 0; i < 3; ++i) (void)view.Check("/usr/bin/ls");
  EXPECT_EQ(view.builds(), 1);

  // An upgrade: a new version with a new hash for ls.
  const std::string status = root + "/var/lib/dpkg/status";
  std::string text = testutil::ReadFileOrEmpty(status);
  text.replace(text.find("Version: 9.1-1"), 14, "Version: 9.4-3");
  dir.WriteFile("dpkg-basic/var/lib/dpkg/status", text);
  bumpMtime(status, 2000000000);
  dir.WriteFile("dpkg-basic/usr/bin/ls", "#!fake ls 9.4\n");
  auto before = view.Check("/usr/bin/ls");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->version, "9.4-3");
  EXPECT_FALSE(before->verified) << "the list still has the old hash";
  EXPECT_EQ(view.builds(), 2);

  // A diversion added later is a change of the database too.
  dir.WriteFile("dpkg-basic/var/lib/dpkg/diversions", "");
  EXPECT_FALSE(view.Check("/usr/bin/tool.real").has_value());
  // Both packages now claim /usr/bin/tool; the one whose record matches is named.
  auto tool = view.Check("/usr/bin/tool");
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->package, "tool-wrapper");
  EXPECT_TRUE(tool->verified);
  EXPECT_EQ(view.builds(), 3);
}

TEST(DpkgViewTest, NoPackageDatabaseMeansNoOwners) {
  testutil::TempDir dir;
  dir.WriteFile("host/usr/bin/ls", "#!fake ls 9.1\n");
  DpkgView view(dir.Join("host"));
  EXPECT_FALSE(view.Check("/usr/bin/ls").has_value());
  EXPECT_EQ(view.indexed_paths(), 0u);
  EXPECT_FALSE(view.Refresh()) << "a missing database stays missing without work";

  // dpkg installed afterwards is seen at the next use.
  std::filesystem::copy(QUORVIK_TESTDATA_DIR "/hosts/dpkg-basic/var", dir.Join("host/var"),
                        std::filesystem::copy_options::recursive);
  dir.WriteFile("host/bin/ls", "#!fake ls 9.1\n");
  auto got = view.Check("/bin/ls");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->package, "coreutils");
  EXPECT_TRUE(got->verified);
}

TEST(DpkgViewTest, UnreadableOrBrokenDatabaseGivesNoOwners) {
  testutil::TempDir dir;
  const std::string root = fixture(dir);
  // A directory where the status file should be.
  std::filesystem::remove(root + "/var/lib/dpkg/status");
  std::filesystem::create_directory(root + "/var/lib/dpkg/status");
  DpkgView view(root);
  EXPECT_FALSE(view.Check("/usr/bin/ls").has_value());

  // Garbage lists are skipped line by line.
  std::filesystem::remove(root + "/var/lib/dpkg/status");
  std::filesystem::copy_file(QUORVIK_TESTDATA_DIR "/hosts/dpkg-basic/var/lib/dpkg/status",
                             root + "/var/lib/dpkg/status");
  dir.WriteFile("dpkg-basic/var/lib/dpkg/info/coreutils.md5sums",
                std::string("\0\0garbage\n\n", 11) + "zz  bin/ls\n");
  EXPECT_FALSE(view.Check("/usr/bin/ls").has_value());
  EXPECT_TRUE(view.Check("/etc/ssh/sshd_config").has_value());
}

}  // namespace
}  // namespace quorvik::packages

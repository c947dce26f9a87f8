/*
 * Runs the filesystem collector against small host trees built in temporary directories and
 * compares the snapshots with digests and sizes known in advance. link() and setMtime() shape a
 * tree, then collect() builds a new collector, runs it once and unpacks the snapshot, so no state
 * passes from one run to the next. The cancellation test calls Collect itself, because collect()
 * treats a failed run as a test failure.
 */
#include "collector/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "collector/collector.h"
#include "testutil/testutil.h"
#include "util/context.h"

namespace quorvik::collector {
namespace {

// Digests of the three contents the tests write: nothing, "abc", and one million 'a' characters.
// The last is larger than the 262144-byte read chunk, so it takes at least four reads and covers
// hashing in pieces.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMillionASha[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The target is stored as given, so it may be relative or missing. A failed ASSERT here only
// leaves this helper; the calling test goes on.
void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW means that, given a link, the
// link's own time changes and its target keeps its time.
void setMtime(const std::string& path, int64_t sec, long nsec) {
  struct timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// On an error the test is marked failed and an empty snapshot comes back, so callers assert the
// number of files before indexing into them.
FilesystemSnapshot collect(const std::string& root, std::vector<std::string> watch) {
  auto ctx = util::Context::Background();
  auto snap = NewFilesystemCollector(std::move(watch), root)->Collect(*ctx);
  EXPECT_TRUE(snap.has_value()) << snap.error().message();
  if (!snap) return {};
  return snap->Get<FilesystemSnapshot>();
}

// Two rows that look alike differ at the root: "/../etc" loses its ".." because nothing lies above
// "/", while "a/../.." keeps one, since the first ".." cancels "a" and the second has nothing left
// to cancel.
TEST(CleanPathTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/etc/systemd/system//sshd.service", "/etc/systemd/system/sshd.service"},
      {"/etc/ssh/", "/etc/ssh"},
      {"/etc/./ssh/../passwd", "/etc/passwd"},
      {"/../etc", "/etc"},
      {"//", "/"},
      {"", "."},
      {"a/../..", ".."},
      {"./a//b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// A watched systemd directory: one level, subdirectories skipped, links
// followed, masked units (links to /dev/null) hashed as empty, and what
// could block or never end (FIFOs, sockets-like specials, /dev/zero) left
// out without being read.
TEST(FilesystemCollectorTest, WatchedFilesAndDirectory) {
  testutil::TempDir dir;
  const std::string root = dir.Join("host");
  const std::string sys = root + "/etc/systemd/system";
  dir.WriteFile("host/etc/passwd", "abc");
  dir.WriteFile("host/etc/systemd/system/sshd.service", "abc");
  dir.WriteFile("host/etc/systemd/system/.hidden", "");
  dir.WriteFile("host/etc/systemd/system/multi-user.target.wants/x.service", "abc");
  dir.WriteFile("host/etc/systemd/system/big.conf", std::string(1000000, 'a'));
  // An absolute target is resolved by the kernel from the real root, not from the temporary host
  // root, so this reaches the machine's own /dev/null.
  link("/dev/null", sys + "/masked.service");
  link("../../passwd", sys + "/linked.service");
  // The entry's own type is a link, so the collector does not skip it as a directory; ChecksumFile
  // follows it, finds a directory and refuses.
  link("multi-user.target.wants", sys + "/dirlink");
  link("/dev/zero", sys + "/zero");
  link("missing", sys + "/dangling");
  ASSERT_EQ(::mkfifo((sys + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root + "/etc/fifo").c_str(), 0600), 0);
  setMtime(root + "/etc/passwd", 1717243509, 123456789);

  // masked.service is reached twice, through its directory and by its own entry, and gives two
  // records: the collector does not remove duplicates. The trailing slash on the directory must
  // not show up in the recorded paths.
  auto snap = collect(root, {"/etc/passwd", "/etc/missing", "/etc/systemd/system/", "/etc/fifo",
                             "/etc/systemd/system/pipe", "/etc/systemd/system/masked.service"});
  // Order matters: records follow the watch list, and within a directory the names are sorted by
  // byte, which puts ".hidden" first.
  struct {
    const char* path;
    const char* sha;
    int64_t size;
  } want[] = {
      {"/etc/passwd", kAbcSha, 3},
      {"/etc/systemd/system/.hidden", kEmptySha, 0},
      {"/etc/systemd/system/big.conf", kMillionASha, 1000000},
      {"/etc/systemd/system/linked.service", kAbcSha, 3},
      {"/etc/systemd/system/masked.service", kEmptySha, 0},
      {"/etc/systemd/system/sshd.service", kAbcSha, 3},
      {"/etc/systemd/system/masked.service", kEmptySha, 0},
  };
  ASSERT_EQ(snap.files.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(snap.files[i].path, want[i].path) << i;
    EXPECT_EQ(snap.files[i].sha256, want[i].sha) << i;
    EXPECT_EQ(snap.files[i].size, want[i].size) << i;
  }
  // The time of the file itself, in the local zone.
  EXPECT_TRUE(snap.files[0].mod_time.Equal(util::InLocal(1717243509, 123456789)));
  EXPECT_EQ(snap.files[0].mod_time.offset, util::InLocal(1717243509, 0).offset);
  // A link reports its target's size and time.
  setMtime(root + "/etc/passwd", 1700000000, 0);
  // The link itself was made moments ago, so a time of 1700000000 can only have come from its
  // target.
  auto again = collect(root, {"/etc/systemd/system/linked.service"});
  ASSERT_EQ(again.files.size(), 1u);
  EXPECT_TRUE(again.files[0].mod_time.Equal(util::InLocal(1700000000, 0)));
}

TEST(FilesystemCollectorTest, ChangedAndTouchedFiles) {
  testutil::TempDir dir;
  const std::string path = dir.WriteFile("etc/hosts", "abc");
  setMtime(path, 1700000000, 0);
  auto first = collect(dir.path(), {"/etc/hosts"});
  setMtime(path, 1700000100, 0);
  auto touched = collect(dir.path(), {"/etc/hosts"});
  // The new content has the same three bytes of length, so the size cannot reveal the change; the
  // digest must.
  dir.WriteFile("etc/hosts", "abd");
  auto changed = collect(dir.path(), {"/etc/hosts"});
  ASSERT_EQ(first.files.size(), 1u);
  ASSERT_EQ(touched.files.size(), 1u);
  ASSERT_EQ(changed.files.size(), 1u);
  EXPECT_EQ(touched.files[0].sha256, first.files[0].sha256);
  EXPECT_FALSE(touched.files[0].mod_time.Equal(first.files[0].mod_time));
  EXPECT_NE(changed.files[0].sha256, first.files[0].sha256);
}

TEST(FilesystemCollectorTest, NothingHashedGivesNullList) {
  testutil::TempDir dir;
  // Both an empty watch list and one whose paths are all missing succeed without records, and the
  // list is written as null, not as [].
  EXPECT_EQ(ToJson(collect(dir.path(), {})), R"({"files":null})");
  EXPECT_EQ(ToJson(collect(dir.path(), {"/etc/shadow", "/nope/"})), R"({"files":null})");
}

TEST(FilesystemCollectorTest, UnreadableFileLeftOut) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  testutil::TempDir dir;
  // With mode 0000 the file can still be examined but not opened. The collector drops that one
  // record and goes on to the next path.
  dir.WriteFile("etc/shadow", "secret", 0000);
  dir.WriteFile("etc/passwd", "abc");
  auto snap = collect(dir.path(), {"/etc/shadow", "/etc/passwd"});
  ASSERT_EQ(snap.files.size(), 1u);
  EXPECT_EQ(snap.files[0].path, "/etc/passwd");
}

TEST(FilesystemCollectorTest, CancelledReturnsContextError) {
  testutil::TempDir dir;
  dir.WriteFile("etc/passwd", "abc");
  auto ctx = util::Context::WithCancel(util::Context::Background());
  ctx->Cancel();
  // The context is checked at the start of each watched path, so the list needs at least one entry
  // for the cancellation to be noticed.
  auto c = NewFilesystemCollector({"/etc/passwd"}, dir.path());
  EXPECT_EQ(c->Name(), "filesystem");
  auto snap = c->Collect(*ctx);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().code(), ErrorCode::kCancelled);
}

}  // namespace
}  // namespace quorvik::collector

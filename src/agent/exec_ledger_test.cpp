// The exec watch's bookkeeping without the kernel: the bounded set and its
// loss counts, the walk over a fanotify read buffer, and which mounts are
// watched.
#include "agent/exec_ledger.h"

#include <gtest/gtest.h>
#include <sys/fanotify.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvik::agent {
namespace {

// Joins path and first pid, as in "/tmp/a@10", so that one comparison checks order, uniqueness and
// which process was kept.
std::vector<std::string> pathsOf(const ExecBatch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.seen) out.push_back(e.path + "@" + std::to_string(e.pid));
  return out;
}

// Pids 11 and 13 run a path that is already kept, so they must neither add an entry nor replace
// pid 10.
TEST(ExecLedgerTest, KeepsEachPathOnceWithItsFirstProcess) {
  ExecLedger ledger;
  auto a = ledger.Record("/tmp/a", 10);
  ASSERT_TRUE(a.has_value());
  // Details are filled in through the returned index after Record, and Take must carry them along.
  ledger.At(*a).cmdline = "a -x";
  EXPECT_FALSE(ledger.Record("/tmp/a", 11).has_value());
  EXPECT_TRUE(ledger.Record("/usr/bin/b", 12).has_value());
  EXPECT_FALSE(ledger.Record("/tmp/a", 13).has_value());

  ExecBatch b = ledger.Take();
  EXPECT_EQ(pathsOf(b), (std::vector<std::string>{"/tmp/a@10", "/usr/bin/b@12"}));
  EXPECT_EQ(b.seen[0].cmdline, "a -x");
  EXPECT_EQ(b.Lost(), 0u);
  // The next interval starts empty: the same path is new again.
  EXPECT_TRUE(ledger.Record("/tmp/a", 20).has_value());
  EXPECT_EQ(pathsOf(ledger.Take()), (std::vector<std::string>{"/tmp/a@20"}));
}

// With room for three paths, p0 to p2 are kept, while p3 and p4 are turned away inside the loop.
TEST(ExecLedgerTest, PathsPastTheLimitAreCountedNotKept) {
  ExecLedger ledger(3);
  for (int i = 0; i < 5; ++i) (void)ledger.Record("/bin/p" + std::to_string(i), i);
  // Known paths still match when the set is full; new ones are lost, each
  // exec counted.
  EXPECT_FALSE(ledger.Record("/bin/p0", 99).has_value());
  (void)ledger.Record("/bin/p4", 100);
  ledger.NoteOverflow();
  // Three execs past the limit (p3 once, p4 twice) and one queue overflow make 4. A rejected path
  // is not remembered, so each further exec of it counts again.
  EXPECT_EQ(ledger.Lost(), 4u);

  ExecBatch b = ledger.Take();
  EXPECT_EQ(pathsOf(b), (std::vector<std::string>{"/bin/p0@0", "/bin/p1@1", "/bin/p2@2"}));
  EXPECT_EQ(b.over_limit, 3u);
  EXPECT_EQ(b.overflows, 1u);
  // The line names kMaxExecPaths, so it says 10000 although this ledger was built with a limit of
  // 3.
  EXPECT_EQ(ExecLossLine(b),
            "Exec watch: 4 events lost (1 kernel queue overflows, 3 past the limit of 10000 "
            "executables)");
  // Counts start again with the next interval.
  EXPECT_EQ(ledger.Take().Lost(), 0u);
  EXPECT_EQ(ExecLossLine(ExecBatch{}), "");
}

// Of 10005 distinct paths the first 10000 fill the ledger, and the remaining 5 are only counted.
TEST(ExecLedgerTest, DefaultLimitIsTenThousandPaths) {
  ExecLedger ledger;
  for (int i = 0; i < 10005; ++i) (void)ledger.Record("/x/" + std::to_string(i), i);
  ExecBatch b = ledger.Take();
  EXPECT_EQ(b.seen.size(), kMaxExecPaths);
  EXPECT_EQ(b.over_limit, 5u);
}

// Appends one record as raw bytes, the way a read of the descriptor would deliver it. event_len
// equals the bare metadata size, so records follow each other without extra data, and a test can
// vary the version to make one unreadable.
void append(std::string* buf, int fd, int pid, uint64_t mask,
            uint8_t vers = FANOTIFY_METADATA_VERSION) {
  fanotify_event_metadata m{};
  m.event_len = sizeof m;
  m.vers = vers;
  m.metadata_len = sizeof m;
  m.mask = mask;
  m.fd = fd;
  m.pid = pid;
  buf->append(reinterpret_cast<const char*>(&m), sizeof m);
}

// Puts a normal record, an overflow without a file, a record of another version and a second
// normal one in a row. The last shows that the walk goes on after both kinds of loss.
TEST(ExecEventsTest, WalksRecordsAndFlagsWhatWasLost) {
  std::string buf;
  append(&buf, 7, 100, FAN_OPEN_EXEC);
  append(&buf, FAN_NOFD, 0, FAN_Q_OVERFLOW);
  // Descriptor 8 must still reach the callback, because the callback is what closes it.
  append(&buf, 8, 101, FAN_OPEN_EXEC, FANOTIFY_METADATA_VERSION + 1);
  append(&buf, 9, 102, FAN_OPEN_EXEC);
  // The length is given explicitly because the literal contains zero bytes, which would otherwise
  // end the string early.
  buf.append("\x18\x00\x00", 3);  // a record cut short is not read

  std::vector<std::string> got;
  ForEachExecEvent(buf.data(), buf.size(), [&](const ExecEvent& ev) {
    got.push_back(std::to_string(ev.fd) + "/" + std::to_string(ev.pid) +
                  (ev.overflow ? "/lost" : ""));
  });
  EXPECT_EQ(got, (std::vector<std::string>{"7/100", "-1/0/lost", "8/101/lost", "9/102"}));

  // A length field that runs past the buffer stops the walk.
  std::string bad;
  append(&bad, 3, 1, FAN_OPEN_EXEC);
  fanotify_event_metadata m;
  std::memcpy(&m, bad.data(), sizeof m);
  // The buffer holds a single metadata struct, far less than 4096 bytes, so the record is refused
  // whole instead of being delivered with a length that cannot be right.
  m.event_len = 4096;
  std::memcpy(bad.data(), &m, sizeof m);
  int calls = 0;
  ForEachExecEvent(bad.data(), bad.size(), [&](const ExecEvent&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// The accepted lines have no optional fields or two of them. In the second, master:1 and shared:2
// sit at indexes 6 and 7, the separator at 8 and the type at 9. Escapes are decoded when complete
// (\134 is 64 + 24 + 4 = 92, a backslash), while \04 at the end of a path stays literal. The
// rejected lines lack the separator, lack everything after it, or are empty.
TEST(MountinfoTest, ParsesTheFieldsTheWatchNeeds) {
  struct {
    const char* line;
    bool ok;
    const char* device;
    const char* mount_point;
    const char* fs_type;
  } cases[] = {
      {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw", true, "254:0", "/", "ext4"},
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:2 - ext3 /dev/root rw", true,
       "98:0", "/mnt/parent", "ext3"},
      {R"(40 27 0:45 / /mnt/my\040disk\134x rw - tmpfs tmpfs rw)", true, "0:45", "/mnt/my disk\\x",
       "tmpfs"},
      {R"(41 27 0:46 / /mnt/odd\04 rw - tmpfs tmpfs rw)", true, "0:46", R"(/mnt/odd\04)", "tmpfs"},
      {"27 1 254:0 / / rw,relatime ext4 /dev/vda rw", false, "", "", ""},
      {"27 1 254:0 / / rw -", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseMountinfoLine(c.line);
    ASSERT_EQ(m.has_value(), c.ok) << c.line;
    // The assertion above has already matched the result with ok, so only lines meant to be
    // rejected leave here.
    if (!m) continue;
    EXPECT_EQ(m->device, c.device) << c.line;
    EXPECT_EQ(m->mount_point, c.mount_point) << c.line;
    EXPECT_EQ(m->fs_type, c.fs_type) << c.line;
  }
}

// Of the 13 lines, five are pseudo filesystems, one repeats device 254:0 and one does not parse,
// which leaves six. The tmpfs mounts all stay because duplicates are judged by device number, not
// by type.
TEST(MountinfoTest, WatchesEveryFilesystemThatCanHoldPrograms) {
  const char* text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
      "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,mode=755\n"
      "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
      "26 23 0:24 / /dev/pts rw,relatime - devpts devpts rw,mode=600\n"
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
      "50 27 254:0 /srv /var/www rw,relatime - ext4 /dev/vda rw\n"
      "51 27 0:50 / /run rw,nosuid,nodev,noexec - tmpfs tmpfs rw\n"
      "52 27 0:51 / /merged rw - overlay overlay rw\n"
      "53 22 0:52 / /sys/kernel/debug rw - debugfs debugfs rw\n"
      "garbage\n";
  std::vector<std::string> got;
  for (const auto& m : ExecutableMounts(text)) got.push_back(m.mount_point + " " + m.fs_type);
  // A bind mount of a filesystem already listed adds nothing; a noexec
  // mount is still watched, since a remount can make it executable.
  EXPECT_EQ(got,
            (std::vector<std::string>{"/dev devtmpfs", "/dev/shm tmpfs", "/ ext4",
                                      "/sys/fs/cgroup tmpfs", "/run tmpfs", "/merged overlay"}));
}

}  // namespace
}  // namespace quorvik::agent

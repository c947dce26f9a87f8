// The exec watch against the running kernel: real execs of short-lived
// programs, a filesystem mounted after the start, and a stop that leaves no
// descriptor behind. Needs root (CAP_SYS_ADMIN); skipped otherwise.
#include "agent/exec_watch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace quorvik::agent {
namespace {

// Runs `path arg` and waits for it to end; returns its pid.
pid_t runOnce(const std::string& path, const std::string& arg) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return pid;
}

const ExecSeen* find(const ExecBatch& b, const std::string& path) {
  for (const auto& e : b.seen) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

int countFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::unique_ptr<ExecWatcher> startOrSkip() {
  auto w = ExecWatcher::Start();
  if (!w) return nullptr;
  return std::move(w.value());
}

// A copy of `program` (default /bin/true) under `dir`, so that its path is
// this test's own.
std::string copyTrue(const std::string& dir, const std::string& name,
                     const char* program = "/bin/true") {
  std::string path = dir + "/" + name;
  std::filesystem::copy_file(program, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(ExecWatcherTest, SeesAProgramThatEndedBeforeTheHandOver) {
  auto w = startOrSkip();
  if (!w) GTEST_SKIP() << "exec watch unavailable: " << ExecWatcher::Start().error().message();
  testutil::TempDir dir;
  // It lives a moment, long enough for the watcher to read its parent even
  // on a slow machine, and has ended when the batch is handed over. (A
  // program gone before the watcher reads it keeps its path but has no
  // parent.)
  std::string path = copyTrue(dir.path(), "short-lived", "/bin/sleep");
  std::string gone = copyTrue(dir.path(), "deletes-itself");
  (void)w->TakeSeen();

  pid_t first = runOnce(path, "1");
  runOnce(path, "0");
  runOnce(gone, "x");
  std::filesystem::remove(gone);
  ExecBatch b = w->TakeSeen();

  const ExecSeen* e = find(b, path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pid, first);
  EXPECT_EQ(e->ppid, getpid());
  // Read only once the process shows the new program: either its own
  // command line or none, never the test's.
  if (!e->cmdline.empty()) {
    EXPECT_EQ(e->cmdline, path + " 1");
  }
  EXPECT_NE(find(b, gone), nullptr) << "a removed program keeps its path";
  EXPECT_EQ(b.Lost(), 0u);
  // Handed over once.
  EXPECT_EQ(find(w->TakeSeen(), path), nullptr);
}

TEST(ExecWatcherTest, WatchesAFilesystemMountedAfterTheStart) {
  auto w = startOrSkip();
  if (!w) GTEST_SKIP() << "exec watch unavailable";
  testutil::TempDir dir;
  std::string mnt = dir.Join("mnt");
  std::filesystem::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  std::string path = copyTrue(mnt, "on-new-tmpfs");
  // The mark follows the mount table's change, so give it a moment.
  const ExecSeen* e = nullptr;
  ExecBatch b;
  for (int i = 0; i < 100 && e == nullptr; ++i) {
    runOnce(path, "x");
    b = w->TakeSeen();
    e = find(b, path);
    if (e == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_NE(e, nullptr);
}

TEST(ExecWatcherTest, StopsPromptlyAndClosesEveryDescriptor) {
  int before = countFds();
  {
    auto w = startOrSkip();
    if (!w) GTEST_SKIP() << "exec watch unavailable";
    testutil::TempDir dir;
    std::string path = copyTrue(dir.path(), "p");
    for (int i = 0; i < 20; ++i) runOnce(path, "x");
    auto t0 = std::chrono::steady_clock::now();
    w->Stop();
    w->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // After a stop the hand-over returns at once with what was left.
    (void)w->TakeSeen();
    EXPECT_EQ(w->TakeSeen().seen.size(), 0u);
  }
  EXPECT_EQ(countFds(), before);
}

}  // namespace
}  // namespace quorvik::agent

#include "agent/exec_watch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>

#include "collector/hostfs.h"
#include "collector/process.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvik::agent {

namespace {

// Bytes read from the fanotify descriptor at once. The kernel opens one
// descriptor per event it copies out, so this also bounds the descriptors
// open at once (about 170) far below the usual limit of 1024.
constexpr size_t kReadBuffer = 4096;
// How long a new executable's command line is tried again while its
// process is still inside exec, and how often.
constexpr int64_t kDetailsWaitMs = 50;
constexpr int kRetryPollMs = 2;
// Most new executables waiting for their command line at once; others get
// what is readable when they are seen.
constexpr size_t kMaxPending = 256;
// The longest a hand-over spends reading what the kernel queued before it.
constexpr int64_t kDrainMs = 200;
// The longest TakeSeen waits for the watcher thread.
constexpr auto kTakeWait = std::chrono::seconds(2);

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The whole text of an open /proc file, read from its start.
bool readAllFrom(int fd, std::string* out) {
  out->clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(chunk, static_cast<size_t>(n));
  }
}

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<std::unique_ptr<ExecWatcher>> ExecWatcher::Start() {
  int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) return Status::Error(errnoText("fanotify_init", errno));
  int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  int fd_dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mounts < 0 || fd_dir < 0 || wake < 0) {
    int err = errno;
    const char* what = mounts < 0   ? "open /proc/self/mountinfo"
                       : fd_dir < 0 ? "open /proc/self/fd"
                                    : "eventfd";
    for (int fd : {fan, mounts, fd_dir, wake}) closeIfOpen(fd);
    return Status::Error(errnoText(what, err));
  }
  std::unique_ptr<ExecWatcher> w(new ExecWatcher(fan, mounts, fd_dir, wake));
  std::string first_error;
  if (w->markMounts(&first_error) == 0) {
    if (first_error.empty()) first_error = "no filesystem that can hold programs is mounted";
    return Status::Error(first_error);  // the destructor closes the descriptors
  }
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

ExecWatcher::ExecWatcher(int fan_fd, int mounts_fd, int fd_dir, int wake_fd)
    : fan_fd_(fan_fd), mounts_fd_(mounts_fd), fd_dir_(fd_dir), wake_fd_(wake_fd) {
  buf_.resize(kReadBuffer);
}

ExecWatcher::~ExecWatcher() {
  Stop();
  for (int fd : {fan_fd_, mounts_fd_, fd_dir_, wake_fd_}) closeIfOpen(fd);
}

void ExecWatcher::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  // An eventfd write of 1 fails only on counter overflow, and then the
  // thread is already woken.
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  dead_ = true;
}

ExecBatch ExecWatcher::TakeSeen() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!dead_) {
    uint64_t want = ++requested_;
    lock.unlock();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    lock.lock();
    // The watcher never blocks for long; the wait is bounded all the same,
    // and whatever it hands over late comes with the next scan.
    served_cv_.wait_for(lock, kTakeWait, [&] { return served_ >= want || dead_; });
  }
  ExecBatch out = std::move(handed_);
  handed_ = ExecBatch();
  return out;
}

size_t ExecWatcher::markMounts(std::string* first_error) {
  std::string text;
  if (!readAllFrom(mounts_fd_, &text)) {
    if (first_error != nullptr) *first_error = errnoText("read /proc/self/mountinfo", errno);
    return 0;
  }
  size_t marked = 0;
  // Marking a filesystem again is harmless, so every change marks them all:
  // a device number reused by a new mount is then covered too.
  for (const MountEntry& m : ExecutableMounts(text)) {
    if (::fanotify_mark(fan_fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC, AT_FDCWD,
                        m.mount_point.c_str()) == 0) {
      ++marked;
      continue;
    }
    int err = errno;
    // A mount that vanished since the table was read is nothing to report.
    if (err == ENOENT) continue;
    if (first_error != nullptr && first_error->empty()) {
      *first_error = errnoText("fanotify_mark", err);
    }
    if (std::find(unmarkable_.begin(), unmarkable_.end(), m.mount_point) != unmarkable_.end()) {
      continue;
    }
    // Bounded: one line per mount point for the agent's life.
    if (unmarkable_.size() < 1000) {
      unmarkable_.push_back(m.mount_point);
      util::Logf("Exec watch: cannot watch {}: {}", util::EscapeControl(m.mount_point),
                 std::strerror(err));
    }
  }
  return marked;
}

void ExecWatcher::run() {
  for (;;) {
    pollfd fds[3] = {{fan_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
    int n = ::poll(fds, 3, pending_.empty() ? -1 : kRetryPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errnoText("poll", errno));
      return;
    }
    if (fds[0].revents & POLLIN) {
      bool failed = false;
      readEvents(&failed);
      if (failed) return;
    }
    if (fds[2].revents & (POLLPRI | POLLERR)) markMounts(nullptr);
    if (!pending_.empty()) resolvePending(false);
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      bool wanted = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        wanted = requested_ > served_;
      }
      if (wanted) serve();
    }
  }
}

// Reads one buffer of events. False when nothing was queued or on failure
// (then `*failed` is set and the thread must end).
bool ExecWatcher::readEvents(bool* failed) {
  ssize_t n = ::read(fan_fd_, buf_.data(), buf_.size());
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EINTR) return false;
    // Out of descriptors: the kernel dropped the event it could not open.
    if (err == EMFILE || err == ENFILE) {
      ledger_.NoteOverflow();
      lost_total_.store(lost_taken_ + ledger_.Lost(), std::memory_order_relaxed);
      return true;
    }
    fail(errnoText("read fanotify events", err));
    *failed = true;
    return false;
  }
  if (n == 0) return false;
  ForEachExecEvent(buf_.data(), static_cast<size_t>(n),
                   [this](const ExecEvent& ev) { handleEvent(ev); });
  lost_total_.store(lost_taken_ + ledger_.Lost(), std::memory_order_relaxed);
  return true;
}

void ExecWatcher::handleEvent(const ExecEvent& ev) {
  if (ev.overflow) {
    ledger_.NoteOverflow();
    closeIfOpen(ev.fd);
    return;
  }
  if (ev.fd < 0) return;
  char name[16];
  auto [end, ec] = std::to_chars(name, name + sizeof name - 1, ev.fd);
  *end = '\0';
  char link[PATH_MAX];
  ssize_t len = ::readlinkat(fd_dir_, name, link, sizeof link);
  ::close(ev.fd);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof link) return;
  // A program that deleted itself after it started still has its path.
  std::string path = collector::hostfs::StripDeleted(std::string_view(link, len));
  std::optional<size_t> index = ledger_.Record(path, ev.pid);
  if (!index) return;
  if (fillDetails(ledger_.At(*index), true)) return;
  if (pending_.size() < kMaxPending) pending_.push_back({*index, nowMs() + kDetailsWaitMs});
}

// Reads the parent and command line of the process that ran `e`. The event
// comes while the process is inside exec, when /proc still shows the
// program that called exec; its command line is taken only once the
// process shows the new program (or shows something other than its
// parent's). True when nothing more is to be read.
bool ExecWatcher::fillDetails(ExecSeen& e, bool first) {
  auto info = collector::ReadProcessInfo("/", e.pid);
  if (!info) return true;  // gone: what was read stays
  if (first) {
    e.ppid = info->ppid;
    e.parent_path = info->parent_path;
  }
  bool exec_done = info->binary_path == e.path || info->parent_path.empty() ||
                   info->binary_path != info->parent_path;
  if (!exec_done || info->cmdline.empty()) return false;
  e.cmdline = std::move(info->cmdline);
  return true;
}

void ExecWatcher::resolvePending(bool final) {
  int64_t now = nowMs();
  auto done = [&](const Pending& p) {
    return fillDetails(ledger_.At(p.index), false) || final || now >= p.deadline_ms;
  };
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), done), pending_.end());
}

void ExecWatcher::serve() {
  // Read what the kernel queued before the request, so that a program that
  // ended before the scan asked is in this batch.
  int64_t until = nowMs() + kDrainMs;
  bool failed = false;
  while (nowMs() < until && readEvents(&failed)) {
  }
  if (failed) return;
  resolvePending(true);
  ExecBatch batch = ledger_.Take();
  lost_taken_ += batch.Lost();
  std::lock_guard<std::mutex> lock(mu_);
  if (handed_.seen.empty() && handed_.Lost() == 0) {
    handed_ = std::move(batch);
  } else {
    // The previous batch was not collected in time: keep both.
    for (auto& e : batch.seen) handed_.seen.push_back(std::move(e));
    handed_.overflows += batch.overflows;
    handed_.over_limit += batch.over_limit;
  }
  served_ = requested_;
  served_cv_.notify_all();
}

void ExecWatcher::fail(const std::string& reason) {
  util::Logf("Exec watch stopped: {}; programs that start and end between scans are not seen",
             reason);
  pending_.clear();
  ExecBatch batch = ledger_.Take();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : batch.seen) handed_.seen.push_back(std::move(e));
  handed_.overflows += batch.overflows;
  handed_.over_limit += batch.over_limit;
  dead_ = true;
  served_cv_.notify_all();
}

}  // namespace quorvik::agent

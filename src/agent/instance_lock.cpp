#include "agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "util/text.h"

namespace quorvik::agent {

namespace {

// The pid the holder wrote, or "unknown".
std::string holderPid(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "unknown";
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return "unknown";
  return std::to_string(pid);
}

}  // namespace

std::string LockPath(const std::string& db_path) { return db_path + ".lock"; }

Result<InstanceLock> InstanceLock::Acquire(const std::string& db_path) {
  const std::string path = LockPath(db_path);
  auto failed = [&](int err) {
    return Status::Wrap("lock " + util::EscapeControl(path), Status::FromErrno(err));
  };
  // O_NOFOLLOW: the file is ours, beside our database; a link put in its
  // place is not followed into someone else's file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(errno);
    return Status::Error("another quorvik agent is running on " + util::EscapeControl(db_path) +
                         " (pid " + holderPid(fd) + ")");
  }
  // The pid is for the message above only: a failure to write it leaves
  // the lock in force and the agent running.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return lock;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvik::agent

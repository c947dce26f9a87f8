// One agent per database: `start` holds an exclusive lock on a file beside
// the database ("<db path>.lock") for its whole life, and a second `start`
// on the same database fails at once instead of doubling every write and
// every anomaly. The lock is the kernel's (flock), so it goes away with the
// process however it ends; the file itself stays, holding the pid of the
// agent that last held it. The reporting commands take no lock.
#pragma once

#include <string>

#include "util/status.h"

namespace quorvik::agent {

class InstanceLock {
 public:
  // Takes the lock for the database at `db_path` and writes this process's
  // pid into the lock file. Errors: "another quorvik agent is running on
  // <db path> (pid N)" while another process holds it ("pid unknown" when
  // its file says nothing readable); "lock <lock path>: <cause>" when the
  // file cannot be opened or locked.
  static Result<InstanceLock> Acquire(const std::string& db_path);

  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The lock file of the database at `db_path`.
std::string LockPath(const std::string& db_path);

}  // namespace quorvik::agent

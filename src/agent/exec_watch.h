// The exec watch: learns from the kernel of every program started on the
// host, so that one that starts and ends between two scans still reaches
// the process snapshot. fanotify reports each open of a file for execution
// (FAN_OPEN_EXEC) on every filesystem that can hold programs, tmpfs
// included, with an open descriptor of the file, so the path is known even
// when the process is already gone; filesystems mounted later are marked
// when /proc/self/mountinfo changes. Needs CAP_SYS_ADMIN (root).
//
// Threads: one watcher thread reads the events and keeps an ExecLedger;
// the main task calls TakeSeen once per scan; EventsLostTotal may be read
// from any thread. Every descriptor is close-on-exec, so children started
// by the agent inherit none.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/exec_ledger.h"
#include "util/status.h"

namespace quorvik::agent {

// What a scan needs of the exec watch; tests drive the process snapshot
// with a fake.
class ExecSource {
 public:
  virtual ~ExecSource() = default;
  // Everything seen since the previous call, with the losses.
  virtual ExecBatch TakeSeen() = 0;
};

class ExecWatcher : public ExecSource {
 public:
  // Sets up fanotify, marks the filesystems and starts the watcher thread.
  // Call after the agent's signals are blocked. Fails with the reason when
  // the kernel refuses (not root, no fanotify, no filesystem could be
  // marked); the agent then runs without it.
  static Result<std::unique_ptr<ExecWatcher>> Start();
  // Stops and joins the watcher thread and closes every descriptor.
  ~ExecWatcher() override;
  // Stops and joins the watcher thread; later TakeSeen calls hand over
  // what was left and then nothing. Main task only; idempotent.
  void Stop();

  ExecWatcher(const ExecWatcher&) = delete;
  ExecWatcher& operator=(const ExecWatcher&) = delete;

  // Hands over the executables seen since the previous call. Before it
  // does, the watcher reads what the kernel has queued by now (for at most
  // a fraction of a second under a storm), so a program that ended before
  // the call is in this batch. Main task only.
  ExecBatch TakeSeen() override;

  // Execs lost since the start, both kinds (see ExecBatch). Any thread.
  uint64_t EventsLostTotal() const { return lost_total_.load(std::memory_order_relaxed); }

 private:
  // A new executable whose process had not finished its exec when the
  // event was read: its command line is tried again for a short while.
  struct Pending {
    size_t index;  // in ledger_
    int64_t deadline_ms;
  };
  ExecWatcher(int fan_fd, int mounts_fd, int fd_dir, int wake_fd);
  void run();
  bool readEvents(bool* failed);
  void handleEvent(const ExecEvent& ev);
  bool fillDetails(ExecSeen& e, bool first);
  void resolvePending(bool final);
  // Marks every filesystem that can hold programs; returns how many were
  // marked, and the first refusal in `first_error` (may be null).
  size_t markMounts(std::string* first_error);
  void serve();
  void fail(const std::string& reason);

  // Constant after construction.
  const int fan_fd_;
  const int mounts_fd_;
  const int fd_dir_;  // /proc/self/fd, to read the event descriptors' paths
  const int wake_fd_;
  std::thread thread_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable served_cv_;
  uint64_t requested_ = 0;
  uint64_t served_ = 0;
  bool stop_ = false;
  bool dead_ = false;  // the thread ended on an error; handed_ holds the rest
  ExecBatch handed_;

  std::atomic<uint64_t> lost_total_{0};

  // Watcher thread only.
  ExecLedger ledger_;
  std::vector<Pending> pending_;
  std::vector<char> buf_;
  std::vector<std::string> unmarkable_;  // mount points whose failure was logged
  uint64_t lost_taken_ = 0;              // losses of the batches already handed over
};

}  // namespace quorvik::agent

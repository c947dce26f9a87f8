// The bookkeeping of the exec watch, free of any kernel interface so that
// tests reach it: the bounded set of executables seen since the last scan
// with its loss counts, the walk over a buffer of fanotify event records,
// and the reading of /proc/self/mountinfo that decides which filesystems
// are watched. Nothing here is thread-safe; the watcher thread owns one
// ledger and hands its content to the main task under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvik::agent {

// Most distinct executable paths kept between two scans. Execs of further
// new paths are counted as lost.
inline constexpr size_t kMaxExecPaths = 10000;

// One executable seen by the exec watch: its path and what could be read
// of the first process that ran it.
struct ExecSeen {
  std::string path;
  int64_t pid = 0;
  std::string cmdline;      // "" when the process was gone before it was read
  int64_t ppid = 0;         // 0 when not read
  std::string parent_path;  // "" when not read, or when the parent is PID 1
};

// What the exec watch hands over once per scan.
struct ExecBatch {
  std::vector<ExecSeen> seen;  // in the order first seen, one per path
  uint64_t overflows = 0;      // kernel queue overflows (each lost one exec or more)
  uint64_t over_limit = 0;     // execs of new paths once kMaxExecPaths were kept

  uint64_t Lost() const { return overflows + over_limit; }
};

// The log line for the losses of one hand-over, "" when nothing was lost:
// "Exec watch: N events lost (Q kernel queue overflows, L past the limit
// of 10000 executables)".
std::string ExecLossLine(const ExecBatch& batch);

// The executables seen since the last Take: each distinct path once, with
// the first process that ran it; at most `max_paths` of them.
class ExecLedger {
 public:
  explicit ExecLedger(size_t max_paths = kMaxExecPaths) : max_paths_(max_paths) {}

  // Records one exec of `path` by `pid`. Returns the index of a new entry
  // (for the caller to fill in the details with At), or nothing when the
  // path was already kept or did not fit (then counted in over_limit).
  std::optional<size_t> Record(std::string_view path, int64_t pid);
  // Counts one kernel queue overflow.
  void NoteOverflow() { ++overflows_; }
  // The entry at an index returned by Record since the last Take.
  ExecSeen& At(size_t index) { return seen_[index]; }
  size_t size() const { return seen_.size(); }
  // Losses counted since the last Take.
  uint64_t Lost() const { return overflows_ + over_limit_; }
  // Hands over everything and starts empty.
  ExecBatch Take();

 private:
  size_t max_paths_;
  // A deque never moves its elements, so the keys can view their paths.
  std::deque<ExecSeen> seen_;
  std::unordered_map<std::string_view, size_t> index_;
  uint64_t overflows_ = 0;
  uint64_t over_limit_ = 0;
};

// One record of a fanotify read buffer.
struct ExecEvent {
  int fd = -1;  // the executed file, opened for the reader; -1 with none
  int64_t pid = 0;
  bool overflow = false;  // the kernel dropped events here
};

// Calls `fn` for each complete record of `buf` (the bytes one read of a
// fanotify descriptor returned). A record of another metadata version is
// passed on with overflow set, since what it stands for is unknown; a cut
// record at the end is ignored. Every fd passed to `fn` is the caller's to
// close.
void ForEachExecEvent(const char* buf, size_t len, const std::function<void(const ExecEvent&)>& fn);

// One line of /proc/self/mountinfo, the fields the exec watch needs.
struct MountEntry {
  std::string device;       // "major:minor" of the filesystem
  std::string mount_point;  // with the kernel's octal escapes undone
  std::string fs_type;
};

// Parses one mountinfo line; nothing when it lacks a field.
std::optional<MountEntry> ParseMountinfoLine(std::string_view line);

// True for filesystems that cannot hold a program (proc, sysfs, cgroup, ...).
bool IsPseudoFilesystem(std::string_view fs_type);

// The mounts of a mountinfo text that can hold programs, one per
// filesystem (the first mount of each device), in the text's order.
std::vector<MountEntry> ExecutableMounts(std::string_view mountinfo);

}  // namespace quorvik::agent

#include "collector/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "collector/collector.h"
#include "collector/hostfs.h"
#include "util/file.h"
#include "util/host_root.h"

namespace quorvik::collector {

namespace {

std::string procDir(const std::string& host_root, int64_t pid) {
  return util::HostPath(host_root, "/proc/" + std::to_string(pid));
}

// True once `raw` holds a byte other than NUL past the kept length: the
// joined command line is then longer than kMaxCmdline and its first
// kMaxCmdline bytes can no longer change.
bool cmdlineSettled(std::string_view raw) {
  for (size_t i = kMaxCmdline; i < raw.size(); ++i) {
    if (raw[i] != '\0') return true;
  }
  return false;
}

// Reads as much of a cmdline file as decides the kept text. Command lines
// run to megabytes (long class paths), and only the first few hundred
// bytes are kept; the result equals joining the whole file.
Result<std::string> readCmdline(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", path, errno);
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::PathError("read", path, err);
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (cmdlineSettled(raw)) break;
  }
  ::close(fd);
  return raw;
}

class processCollector : public Collector {
 public:
  explicit processCollector(std::string host_root) : host_root_(std::move(host_root)) {}

  std::string_view Name() const override { return kProcessName; }

  Result<SnapshotRecord> Collect(util::Context& ctx) override {
    auto entries = hostfs::ListDir(util::HostPath(host_root_, "/proc"));
    if (!entries) return entries.error();
    ProcessSnapshot snap;
    for (const auto& e : *entries) {
      if (ctx.Done()) return ctx.Err();
      auto pid = hostfs::ParsePidName(e.name);
      if (!pid) continue;
      auto info = ReadProcessInfo(host_root_, *pid);
      if (info) snap.processes.push_back(std::move(*info));
    }
    return SnapshotRecord(std::move(snap));
  }

 private:
  const std::string host_root_;
};

}  // namespace

StatFields ParseStat(std::string_view text) {
  StatFields out;
  size_t paren = text.rfind(')');
  if (paren == std::string_view::npos || text.size() - paren - 1 < 2) return out;
  auto fields = hostfs::SplitFields(text.substr(paren + 2));
  // fields[0] is the state (field 3), so field N is fields[N - 3].
  if (fields.size() >= 2) out.ppid = hostfs::ParseDecimal(fields[1]).value_or(0);
  if (fields.size() >= 22) {
    int64_t pages = hostfs::ParseDecimal(fields[21]).value_or(0);
    int64_t bytes = 0;
    if (!__builtin_mul_overflow(pages, kPageSize, &bytes)) out.rss_bytes = bytes;
  }
  return out;
}

std::string JoinCmdline(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out(raw.substr(0, kMaxCmdline));
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

Result<ProcessInfo> ReadProcessInfo(const std::string& host_root, int64_t pid) {
  const std::string dir = procDir(host_root, pid);
  auto exe = hostfs::ReadLink(dir + "/exe");
  if (!exe) return exe.error();
  ProcessInfo info;
  info.pid = pid;
  info.binary_path = hostfs::StripDeleted(*exe);
  info.name = hostfs::LastPathElement(info.binary_path);
  if (auto raw = readCmdline(dir + "/cmdline")) info.cmdline = JoinCmdline(*raw);
  if (auto stat = util::ReadFile(dir + "/stat")) {
    StatFields f = ParseStat(*stat);
    info.ppid = f.ppid;
    info.rss_bytes = f.rss_bytes;
  }
  // PID 1 is every orphan's parent; its path says nothing about who started
  // the process, so it is not recorded.
  if (info.ppid > 1) {
    if (auto parent = hostfs::ReadLink(procDir(host_root, info.ppid) + "/exe")) {
      info.parent_path = hostfs::StripDeleted(*parent);
    }
  }
  return info;
}

std::unique_ptr<Collector> NewProcessCollector(std::string host_root) {
  return std::make_unique<processCollector>(std::move(host_root));
}

}  // namespace quorvik::collector

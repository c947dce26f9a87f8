/*
 * Turns raw kernel data into the three things the exec watch works with: a bounded list of
 * first-seen executables, decoded event records and the mounts to mark. The ledger keeps entries
 * in arrival order beside a hash index whose keys are views into those entries' own path strings,
 * so entries and index must be filled and emptied together. Record adds entries until Take moves
 * them out with the loss counts, which starts the next interval from zero. The event walk and the
 * mountinfo parsing keep no state between calls and stop at, or skip, input they cannot read.
 */
#include "agent/exec_ledger.h"

#include <fmt/format.h>
#include <sys/fanotify.h>

#include <cstring>
#include <unordered_set>

namespace quorvik::agent {

std::string ExecLossLine(const ExecBatch& batch) {
  if (batch.Lost() == 0) return "";
  return fmt::format(
      "Exec watch: {} events lost ({} kernel queue overflows, {} past the limit of {} "
      "executables)",
      batch.Lost(), batch.overflows, batch.over_limit, kMaxExecPaths);
}

std::optional<size_t> ExecLedger::Record(std::string_view path, int64_t pid) {
  // A path already kept is recognised before the limit is tested, so running it again in a full
  // ledger is not a loss.
  if (index_.find(path) != index_.end()) return std::nullopt;
  if (seen_.size() >= max_paths_) {
    ++over_limit_;
    return std::nullopt;
  }
  ExecSeen& e = seen_.emplace_back();
  e.path.assign(path);
  e.pid = pid;
  // The key views the stored copy, not the argument, whose characters may be gone once the caller
  // returns.
  index_.emplace(e.path, seen_.size() - 1);
  return seen_.size() - 1;
}

ExecBatch ExecLedger::Take() {
  ExecBatch out;
  out.seen.reserve(seen_.size());
  for (auto& e : seen_) out.seen.push_back(std::move(e));
  out.overflows = overflows_;
  out.over_limit = over_limit_;
  // The keys still view paths that were just moved out, so no lookup may come between the loop
  // above and this clear.
  index_.clear();
  seen_.clear();
  // A storm leaves a large deque and hash table behind; give it back.
  seen_.shrink_to_fit();
  index_.rehash(0);
  overflows_ = 0;
  over_limit_ = 0;
  return out;
}

void ForEachExecEvent(const char* buf, size_t len,
                      const std::function<void(const ExecEvent&)>& fn) {
  // Records are copied out: the buffer carries no alignment promise.
  size_t off = 0;
  // The subtraction cannot wrap, because off grows only by lengths already checked against what
  // remains.
  while (len - off >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata m;
    std::memcpy(&m, buf + off, sizeof m);
    // A length of 0 would keep the walk on the same record forever, and one past the end would
    // carry off beyond len.
    if (m.event_len < sizeof m || m.event_len > len - off) break;
    ExecEvent ev;
    ev.fd = m.fd;
    ev.pid = m.pid;
    ev.overflow = m.vers != FANOTIFY_METADATA_VERSION || (m.mask & FAN_Q_OVERFLOW) != 0;
    fn(ev);
    off += m.event_len;
  }
}

namespace {

// Undoes the kernel's octal escapes of space, tab, newline and backslash.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow, so a shorter tail stays as written. For \040 the sum is 0*64
    // + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < line.size()) {
    size_t end = line.find(' ', p);
    if (end == std::string_view::npos) end = line.size();
    // Runs of spaces yield no empty fields. The views are valid only as long as the text behind
    // line.
    if (end > p) out.push_back(line.substr(p, end - p));
    p = end + 1;
  }
  return out;
}

}  // namespace

std::optional<MountEntry> ParseMountinfoLine(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  auto f = splitSpaces(line);
  if (f.size() < 7) return std::nullopt;
  // The number of optional fields varies, so the separator is searched for from index 6, just
  // after the six fixed fields.
  size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") ++sep;
  // Covers both a missing separator and one with no type after it.
  if (sep + 1 >= f.size()) return std::nullopt;
  MountEntry m;
  m.device = std::string(f[2]);
  m.mount_point = unescapeMountPath(f[4]);
  m.fs_type = std::string(f[sep + 1]);
  return m;
}

bool IsPseudoFilesystem(std::string_view fs_type) {
  static const std::unordered_set<std::string_view> kPseudo = {
      "proc",    "sysfs",     "cgroup",      "cgroup2",    "devpts",   "securityfs",
      "debugfs", "tracefs",   "pstore",      "bpf",        "configfs", "fusectl",
      "mqueue",  "hugetlbfs", "binfmt_misc", "autofs",     "efivarfs", "selinuxfs",
      "nsfs",    "pipefs",    "sockfs",      "rpc_pipefs", "nfsd",     "devfs"};
  return kPseudo.count(fs_type) != 0;
}

std::vector<MountEntry> ExecutableMounts(std::string_view mountinfo) {
  std::vector<MountEntry> out;
  std::unordered_set<std::string> devices;
  size_t p = 0;
  while (p < mountinfo.size()) {
    size_t end = mountinfo.find('\n', p);
    if (end == std::string_view::npos) end = mountinfo.size();
    auto m = ParseMountinfoLine(mountinfo.substr(p, end - p));
    p = end + 1;
    if (!m || IsPseudoFilesystem(m->fs_type)) continue;
    // Devices are compared after the type filter, and the first mount point listed stands for the
    // whole filesystem.
    if (!devices.insert(m->device).second) continue;
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace quorvik::agent

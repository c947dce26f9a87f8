#include "packages/dpkg.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "collector/hostfs.h"
#include "util/file.h"
#include "util/host_root.h"
#include "util/log.h"
#include "util/path.h"
#include "util/text.h"

namespace quorvik::packages {

namespace {

constexpr std::string_view kDpkgDir = "/var/lib/dpkg/";
constexpr const char* kStatusPath = "/var/lib/dpkg/status";
constexpr const char* kDiversionsPath = "/var/lib/dpkg/diversions";
constexpr std::string_view kInfoDir = "/var/lib/dpkg/info/";

// Bounds on what is read: far above any real database, low enough that a
// corrupt or hostile file cannot make the agent swallow the disk.
constexpr int64_t kMaxStatusBytes = 256 << 20;
constexpr int64_t kMaxListBytes = 64 << 20;
// Verified results kept; a host rarely reports more than a handful of
// packaged paths at once, so this only stops unbounded growth.
constexpr size_t kMaxCached = 1024;
constexpr int kMaxLinks = 40;

int64_t nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// `path` without its leading "/".
std::string_view relative(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// MD5 of the regular file `real` (not followed if it is a link) and its
// status. nullopt when it cannot be opened or read or is no regular file.
std::optional<util::Md5Digest> fileMd5(const std::string& real, const struct stat& expect) {
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != expect.st_ino ||
      st.st_dev != expect.st_dev) {
    ::close(fd);
    return std::nullopt;
  }
  util::Md5 md5;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return md5.Final();
}

}  // namespace

std::string ResolveHostPath(const std::string& host_root, std::string_view path) {
  // Components still to walk, last one first so that a link's target can
  // be pushed in front of the rest.
  std::vector<std::string> todo;
  auto push = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
  };
  push(path);
  std::string done;  // resolved so far; "" stands for "/"
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      done.resize(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    std::string next = done + "/" + elem;
    struct stat st;
    if (::lstat(util::HostPath(host_root, next).c_str(), &st) != 0) {
      // Missing: keep the rest as written.
      done = next;
      while (!todo.empty()) {
        done += "/" + todo.back();
        todo.pop_back();
      }
      return util::CleanPath(done);
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    auto target = collector::hostfs::ReadLink(util::HostPath(host_root, next));
    if (!target || ++links > kMaxLinks) return util::CleanPath(path);
    if (!target->empty() && target->front() == '/') done.clear();
    push(*target);
  }
  return done.empty() ? "/" : done;
}

DpkgView::DpkgView(std::string host_root) : root_(std::move(host_root)) {}

DpkgView::FileSig DpkgView::sig(const char* abs_path) const {
  FileSig s;
  struct stat st;
  if (::stat(util::HostPath(root_, abs_path).c_str(), &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = nanos(st.st_mtim);
  return s;
}

bool DpkgView::Refresh() {
  FileSig status = sig(kStatusPath);
  FileSig diversions = sig(kDiversionsPath);
  if (built_ && status == status_sig_ && diversions == diversions_sig_) return false;
  // Taken before reading: a file that changes while it is read differs
  // from these at the next call, which builds again.
  status_sig_ = status;
  diversions_sig_ = diversions;
  built_ = true;
  ++builds_;
  clear();
  if (!status.present) return true;  // no dpkg: nothing is packaged
  if (Status st = build(); !st) {
    util::Logf("Package database not read: {}", util::EscapeControl(st.message()));
    clear();
  }
  return true;
}

void DpkgView::clear() {
  packages_.clear();
  keys_.Clear();
  conffiles_.clear();
  diversions_.clear();
  diverted_.clear();
  diverted_bits_ = {};
  diverted_entries_.clear();
  links_.clear();
  cache_.clear();
}

Status DpkgView::build() {
  dpkg::LineReader dir;
  dir.SetDir(util::HostPath(root_, std::string(kDpkgDir)));
  dpkg::StatusParser parser;
  if (Status st = dir.ForEachLine("status", kMaxStatusBytes,
                                  [&parser](std::string_view line) { parser.Line(line); });
      !st) {
    return st;
  }
  std::vector<dpkg::StatusEntry> status = parser.Finish();
  std::string text;
  Status read = dir.ForEachLine("diversions", kMaxStatusBytes, [&text](std::string_view line) {
    text.append(line);
    text.push_back('\n');
  });
  if (read.ok()) diversions_ = dpkg::ParseDiversions(text);
  for (const auto& d : diversions_) {
    const uint64_t h = dpkg::PathHash(relative(d.from));
    diverted_.push_back(h);
    diverted_bits_[(h >> 38) & 63] |= uint64_t{1} << ((h >> 32) & 63);
  }
  std::sort(diverted_.begin(), diverted_.end());

  // Top-level links to directories (/bin -> usr/bin on a merged /usr):
  // a process's executable path names the target, the package the link.
  if (auto top = collector::hostfs::ListDir(util::HostPath(root_, "/"))) {
    for (const auto& e : *top) {
      std::string from = "/" + e.name;
      struct stat lst;
      if (e.type != DT_LNK &&
          (e.type != DT_UNKNOWN || ::lstat(util::HostPath(root_, from).c_str(), &lst) != 0 ||
           !S_ISLNK(lst.st_mode))) {
        continue;
      }
      std::string to = ResolveHostPath(root_, from);
      struct stat st;
      if (to == from || ::stat(util::HostPath(root_, to).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) links_.push_back({std::move(from), std::move(to)});
    }
  }

  dpkg::LineReader& lists = dir;
  lists.SetDir(util::HostPath(root_, std::string(kInfoDir)));
  packages_.reserve(status.size());
  for (auto& e : status) {
    if (e.state.empty() || e.state == "not-installed") continue;
    const auto pkg = static_cast<uint32_t>(packages_.size());
    std::string stem = dpkg::InfoStem(e);
    std::string alt = stem == e.package ? e.package + ":" + e.architecture : e.package;
    packages_.push_back({e.package, e.version, std::move(stem), std::move(alt)});
    for (auto& c : e.conffiles) {
      if (c.obsolete) continue;
      std::string on_disk = c.path;
      for (const auto& d : diversions_) {
        if (d.from == c.path && d.by != e.package) on_disk = d.to;
      }
      conffiles_.push_back({std::move(on_disk), std::move(c.path), pkg, util::ParseMd5Hex(c.md5)});
    }
    addPackageFiles(pkg, &lists);
  }
  keys_.Finish();
  std::sort(conffiles_.begin(), conffiles_.end(),
            [](const Conffile& a, const Conffile& b) { return a.path < b.path; });
  return Status();
}

void DpkgView::addPackageFiles(uint32_t pkg, dpkg::LineReader* lists) {
  const Package& p = packages_[pkg];
  auto add = [&](std::string_view path, uint64_t hash) __attribute__((always_inline)) {
    // Most paths are not diverted: one bit test rules them out.
    if ((diverted_bits_[(hash >> 38) & 63] >> ((hash >> 32) & 63) & 1) != 0 &&
        std::binary_search(diverted_.begin(), diverted_.end(), hash)) {
      for (size_t i = 0; i < diversions_.size(); ++i) {
        const auto& d = diversions_[i];
        if (d.by != p.name && relative(d.from) == path) {
          diverted_entries_.push_back(
              {dpkg::PathHash(relative(d.to)), pkg, static_cast<uint32_t>(i + 1)});
          return;
        }
      }
    }
    keys_.Add(hash, pkg);
  };
  // A package without an MD5 list (or an unreadable one) owns no indexed
  // path: its files are reported as unpackaged, which is what they look
  // like without a record to check against.
  (void)readList(p, [&](const std::string& name) {
    return lists->ForEachBlock(name, kMaxListBytes, [&](const char* begin, const char* end) {
      dpkg::ForEachListedPath(begin, end, add);
    });
  });
}

template <typename Read>
Status DpkgView::readList(const Package& p, Read&& read) const {
  Status st = read(p.stem + ".md5sums");
  if (st.Is(ErrorCode::kNotFound)) st = read(p.alt_stem + ".md5sums");
  return st;
}

std::optional<std::optional<util::Md5Digest>> DpkgView::recordedMd5(const Package& p,
                                                                    std::string_view recorded,
                                                                    dpkg::LineReader* lists) const {
  std::optional<std::optional<util::Md5Digest>> found;
  Status st = readList(p, [&](const std::string& name) {
    return lists->ForEachLine(name, kMaxListBytes, [&](std::string_view line) {
      if (found) return;
      auto parsed = dpkg::ParseMd5sumsLine(line);
      if (parsed && parsed->path == recorded) found = util::ParseMd5Hex(parsed->md5);
    });
  });
  if (!st) return std::nullopt;
  return found;
}

std::vector<DpkgView::Owner> DpkgView::owners(const std::string& path,
                                              dpkg::LineReader* lists) const {
  std::vector<Owner> out;
  auto match = [this](uint32_t pkg, std::string recorded) {
    return PackageMatch{packages_[pkg].name, packages_[pkg].version, std::move(recorded), false};
  };
  auto c = std::lower_bound(conffiles_.begin(), conffiles_.end(), path,
                            [](const Conffile& a, const std::string& p) { return a.path < p; });
  for (; c != conffiles_.end() && c->path == path; ++c) {
    out.push_back({match(c->pkg, c->recorded_path), c->md5});
  }
  const std::string_view rel = relative(path);
  const uint64_t hash = dpkg::PathHash(rel);
  // The hash only narrows the search: the owner's list decides.
  auto confirm = [&](uint32_t pkg, std::string_view recorded) {
    auto md5 = recordedMd5(packages_[pkg], recorded, lists);
    if (md5) out.push_back({match(pkg, "/" + std::string(recorded)), *md5});
  };
  keys_.ForEachOwner(hash, [&](uint32_t pkg) { confirm(pkg, rel); });
  for (const Diverted& d : diverted_entries_) {
    const auto& div = diversions_[d.diversion - 1];
    if (d.hash == hash && relative(div.to) == rel) confirm(d.pkg, relative(div.from));
  }
  return out;
}

std::optional<PackageMatch> DpkgView::Check(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  Refresh();
  if (packages_.empty()) return std::nullopt;

  // The forms under which a package may record the file: the path with its
  // links resolved, as asked, and through each top-level directory link
  // (/usr/bin/ls is recorded as /bin/ls by packages built before the
  // merged /usr).
  const std::string asked = util::CleanPath(path);
  const std::string resolved = ResolveHostPath(root_, asked);
  std::vector<std::string> forms{resolved};
  if (asked != resolved) forms.push_back(asked);
  for (const Link& l : links_) {
    if (resolved.size() > l.to.size() && resolved.compare(0, l.to.size(), l.to) == 0 &&
        resolved[l.to.size()] == '/') {
      forms.push_back(l.from + resolved.substr(l.to.size()));
    }
  }

  const std::string real = util::HostPath(root_, resolved);
  struct stat st;
  const bool regular = ::lstat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    auto hit = cache_.find(resolved);
    if (hit != cache_.end()) {
      const Cached& c = hit->second;
      if (c.generation == builds_ && c.dev == st.st_dev && c.ino == st.st_ino &&
          c.size == st.st_size && c.mtime_ns == nanos(st.st_mtim) &&
          c.ctime_ns == nanos(st.st_ctim)) {
        return c.match;
      }
    }
  }

  dpkg::LineReader lists;
  lists.SetDir(util::HostPath(root_, std::string(kInfoDir)));
  std::vector<Owner> found;
  for (const std::string& form : forms) {
    found = owners(form, &lists);
    if (!found.empty()) break;
  }
  if (found.empty()) return std::nullopt;

  // One MD5 of the file, compared with every owner's record; the first
  // owner whose record matches is named, else the first owner.
  std::optional<util::Md5Digest> digest;
  if (regular) {
    ++hashed_;
    digest = fileMd5(real, st);
  }
  PackageMatch out = found.front().match;
  for (const Owner& o : found) {
    if (digest && o.md5 && *o.md5 == *digest) {
      out = o.match;
      out.verified = true;
      break;
    }
  }
  if (regular && digest) {
    if (cache_.size() >= kMaxCached) cache_.clear();
    cache_[resolved] = Cached{builds_,           st.st_dev,         st.st_ino, st.st_size,
                              nanos(st.st_mtim), nanos(st.st_ctim), out};
  }
  return out;
}

}  // namespace quorvik::packages

#include "collector/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "collector/collector.h"
#include "collector/hostfs.h"
#include "util/file.h"
#include "util/host_root.h"
#include "util/sha256.h"

namespace quorvik::collector {

namespace {

// Read size for large files: a few times the L2-friendly 64 KB keeps the
// system-call share small without leaving the cache.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMinChunk = 4096;

// Regular files end; /dev/null is what systemd links masked units to and
// reads as empty. Anything else may block (a FIFO without a writer) or
// never end (/dev/zero), so it is not read.
bool isHashable(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

Status notHashable(const std::string& path) {
  return Status::Error(ErrorCode::kUnknown, "skip " + path + ": not a regular file");
}

// Whether a directory entry is itself a directory, without following a
// link.
bool entryIsDir(const std::string& dir, const hostfs::DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st;
  if (::lstat((dir + "/" + e.name).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

class filesystemCollector : public Collector {
 public:
  filesystemCollector(std::vector<std::string> watch_paths, std::string host_root)
      : watch_paths_(std::move(watch_paths)), host_root_(std::move(host_root)) {}

  std::string_view Name() const override { return kFilesystemName; }

  Result<SnapshotRecord> Collect(util::Context& ctx) override {
    FilesystemSnapshot snap;
    for (const std::string& watch : watch_paths_) {
      if (ctx.Done()) return ctx.Err();
      const std::string real = util::HostPath(host_root_, watch);
      struct stat st;
      if (::stat(real.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        if (auto sum = ChecksumFile(host_root_, watch)) snap.files.push_back(std::move(*sum));
        continue;
      }
      auto entries = hostfs::ListDir(real);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (entryIsDir(real, e)) continue;
        if (auto sum = ChecksumFile(host_root_, CleanPath(watch + "/" + e.name))) {
          snap.files.push_back(std::move(*sum));
        }
      }
    }
    return SnapshotRecord(std::move(snap));
  }

 private:
  const std::vector<std::string> watch_paths_;
  const std::string host_root_;
};

}  // namespace

Result<FileChecksum> ChecksumFile(const std::string& host_root, const std::string& path) {
  const std::string real = util::HostPath(host_root, path);
  // Judge the target before opening it: opening some devices has effects
  // of its own (a tape rewinds, a modem line rises).
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return util::PathError("stat", path, errno);
  if (!isHashable(st)) return notHashable(path);
  // O_NONBLOCK: should the name have been swapped for a FIFO since the
  // check, the open still returns, and the check below refuses it.
  int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return util::PathError("stat", path, errno);
  if (!isHashable(st)) return notHashable(path);

  util::Sha256 hash;
  // Most watched files are small: a buffer just past their size reads them
  // in one call without clearing or mapping a large one; large files stream
  // through kChunk at a time. A file that grows meanwhile is still read to
  // its end.
  const size_t want = st.st_size > 0 && static_cast<uint64_t>(st.st_size) < kChunk
                          ? static_cast<size_t>(st.st_size) + 1
                          : kChunk;
  const size_t cap = std::max<size_t>(want, kMinChunk);
  std::unique_ptr<char[]> buf(new char[cap]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), cap);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::PathError("read", path, errno);
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  auto digest = hash.Final();
  FileChecksum out;
  out.path = path;
  out.sha256 = util::HexLower(digest.data(), digest.size());
  out.mod_time = util::InLocal(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  out.size = st.st_size;
  return out;
}

std::unique_ptr<Collector> NewFilesystemCollector(std::vector<std::string> watch_paths,
                                                  std::string host_root) {
  return std::make_unique<filesystemCollector>(std::move(watch_paths), std::move(host_root));
}

}  // namespace quorvik::collector

// The package view of a Debian host, read straight from dpkg's database
// below the host root: /var/lib/dpkg/status (packages, versions and the
// "Conffiles" hashes), /var/lib/dpkg/diversions, and the MD5 list of each
// package in /var/lib/dpkg/info. No dpkg program is run.
//
// The path index is built on first use and kept until the status or the
// diversions file changes (inode, size or modification time), so a scan on
// a host where nothing was installed costs one stat of each. To stay small
// on hosts with a hundred thousand packaged files, the index holds no path
// texts: 8 bytes a path, part of a hash of the recorded path and the owning
// package (dpkg_index.h). The owner's MD5 list is read again to confirm a
// match and fetch its hash, which happens only for paths the detector is
// about to report. Results are cached per file (device, inode, size,
// times) so a departure reported again costs no second MD5 of a large
// binary.
//
// A host without dpkg (no status file) gives an empty view. Used by one
// thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packages/dpkg_index.h"
#include "packages/dpkg_parse.h"
#include "packages/package_view.h"
#include "util/md5.h"
#include "util/status.h"

namespace quorvik::packages {

// `path` (absolute, on the host) with every symbolic link resolved, links
// read below `host_root` and absolute targets taken from the host root,
// "." and ".." applied (never above the root). When a component does not
// exist the rest is appended as it is. Gives up after 40 links and returns
// the path cleaned lexically.
std::string ResolveHostPath(const std::string& host_root, std::string_view path);

class DpkgView : public PackageView {
 public:
  explicit DpkgView(std::string host_root = "/");

  std::optional<PackageMatch> Check(std::string_view path) override;

  // Brings the index up to date: builds it when it was never built or when
  // dpkg's status or diversions file changed since. True when it built. A
  // database that cannot be read gives an empty index (logged once per
  // change of the files). Check calls this itself.
  bool Refresh();

  // Counters for tests and benchmarks.
  int64_t builds() const { return builds_; }
  size_t indexed_paths() const {
    return keys_.size() + diverted_entries_.size() + conffiles_.size();
  }
  int64_t md5_files_hashed() const { return hashed_; }

 private:
  struct FileSig {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileSig&) const = default;
  };
  struct Package {
    std::string name;
    std::string version;
    std::string stem;      // name of its files in the info directory, without the suffix
    std::string alt_stem;  // the other naming, tried when the first is missing
  };
  // A path that a diversion moved (there are few): the hash of where it is
  // on disk, its package, and 1 + the index into diversions_.
  struct Diverted {
    uint64_t hash;
    uint32_t pkg;
    uint32_t diversion;
  };
  struct Conffile {
    std::string path;           // where it is on disk
    std::string recorded_path;  // as the package records it (differs when diverted)
    uint32_t pkg;
    std::optional<util::Md5Digest> md5;  // none while unpacked ("newconffile")
  };
  struct Link {
    std::string from;  // "/bin"
    std::string to;    // "/usr/bin", resolved
  };
  struct Cached {
    int64_t generation;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
    PackageMatch match;
  };

  FileSig sig(const char* abs_path) const;
  Status build();
  void clear();
  void addPackageFiles(uint32_t pkg, dpkg::LineReader* lists);

  // A package that records the on-disk path `path`, with the hash it
  // records (none for a conffile not yet configured).
  struct Owner {
    PackageMatch match;
    std::optional<util::Md5Digest> md5;
  };
  // Every package recording `path`, confirmed against its MD5 list.
  std::vector<Owner> owners(const std::string& path, dpkg::LineReader* lists) const;
  // The hash package `p` records for `recorded` (relative to "/"); nullopt
  // when its list does not hold the path.
  std::optional<std::optional<util::Md5Digest>> recordedMd5(const Package& p,
                                                            std::string_view recorded,
                                                            dpkg::LineReader* lists) const;
  // read(name) on the name of the package's MD5 list: its own stem, or
  // the other form when that file does not exist.
  template <typename Read>
  Status readList(const Package& p, Read&& read) const;

  // constant after construction
  std::string root_;

  FileSig status_sig_, diversions_sig_;
  bool built_ = false;
  int64_t builds_ = 0;
  int64_t hashed_ = 0;
  std::vector<Package> packages_;
  dpkg::KeyIndex keys_;  // every path of every MD5 list, not diverted
  std::vector<Diverted> diverted_entries_;
  std::vector<Conffile> conffiles_;  // sorted by path
  std::vector<dpkg::Diversion> diversions_;
  std::vector<uint64_t> diverted_;  // hashes of the diverted paths, sorted
  // A filter over diverted_: bit (hash >> 32 & 4095) is set for each of
  // them (the hash's top half is its well-mixed part).
  std::array<uint64_t, 64> diverted_bits_{};
  std::vector<Link> links_;
  std::unordered_map<std::string, Cached> cache_;  // by resolved path
};

}  // namespace quorvik::packages

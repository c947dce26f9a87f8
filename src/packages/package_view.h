// What the installed packages say about a file: which package put it on
// the host, at which version, and whether the file still holds what the
// package shipped. The detector consults this to tell a package upgrade
// from a file someone changed by hand. A view is used by one thread (the
// agent's main task).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvik::packages {

struct PackageMatch {
  std::string package;        // the owning package's name
  std::string version;        // its installed version
  std::string recorded_path;  // the path as the package records it ("/bin/ls" for /usr/bin/ls)
  bool verified = false;      // the current content matches the package's recorded hash
};

class PackageView {
 public:
  virtual ~PackageView() = default;
  // The package that owns the absolute host path `path`, and whether the
  // file's content matches the package's record; nullopt when no installed
  // package owns it (or the host has no package database). A file that
  // cannot be read is owned but not verified.
  virtual std::optional<PackageMatch> Check(std::string_view path) = 0;
};

}  // namespace quorvik::packages

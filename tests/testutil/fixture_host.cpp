/*
 * Builds a host tree in a temporary directory by copying plain files, then adding the symbolic
 * links from a side file, and reports problems as test failures while still returning the root.
 */
#include "testutil/fixture_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quorvik::testutil {

std::string CopyFixtureHost(const TempDir& dir, const std::string& hosts_dir,
                            const std::string& name) {
  namespace fs = std::filesystem;
  const std::string hosts = hosts_dir + "/";
  const std::string root = dir.Join(name);
  std::error_code ec;
  fs::copy(hosts + name, root, fs::copy_options::recursive, ec);
  EXPECT_FALSE(ec) << "copy fixture " << name << ": " << ec.message();
  std::ifstream links(hosts + name + ".links");
  std::string line;
  while (std::getline(links, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first space ends the link path, so only the target may hold spaces: "a/exe /opt/my app"
    // links a/exe to "/opt/my app".
    size_t sp = line.find(' ');
    if (sp == std::string::npos) {
      ADD_FAILURE() << "bad link line: " << line;
      continue;
    }
    const std::string link = root + "/" + line.substr(0, sp);
    // The copied tree may lack the link's directory, and symlink creates no parents.
    fs::create_directories(fs::path(link).parent_path(), ec);
    if (::symlink(line.substr(sp + 1).c_str(), link.c_str()) != 0) {
      ADD_FAILURE() << "symlink " << link << ": " << std::strerror(errno);
    }
  }
  return root;
}

}  // namespace quorvik::testutil

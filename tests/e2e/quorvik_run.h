// Running the built quorvik binary with a private HOME and XDG directories.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace quorvik::e2e {

// A sandbox: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME under one temporary
// directory. The binary still sees the real /etc, so tests that need
// /etc/quorvik or /etc/kavrin absent check with SystemDirsPresent().
struct Sandbox {
  testutil::TempDir dir;

  std::string home() const { return dir.Join("home"); }
  std::string configHome() const { return dir.Join("cfg"); }
  std::string kavrinDir() const { return dir.Join("cfg/kavrin"); }
  std::string configPath() const { return dir.Join("cfg/quorvik/config.yaml"); }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", home()},
            {"XDG_CONFIG_HOME", configHome()},
            {"XDG_DATA_HOME", dir.Join("data")},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
  }

  testutil::RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), QUORVIK_BINARY);
    testutil::RunOptions opts;
    opts.env = Env();
    opts.cwd = dir.path();
    return testutil::Run(args, opts);
  }
};

// Empty when neither /etc/quorvik nor /etc/kavrin exists; otherwise a
// reason to skip a test that needs them absent.
inline std::string SystemDirsPresent() {
  struct stat st;
  for (const char* p : {"/etc/quorvik", "/etc/kavrin"}) {
    if (::stat(p, &st) == 0) {
      return std::string(p) + " exists on this machine; this test needs it absent";
    }
  }
  return "";
}

}  // namespace quorvik::e2e

#include "cli/root.h"

#include <cstdio>

namespace quorvik::cli {

namespace {
std::string g_version = "dev";
std::string g_commit = "unknown";
std::string g_build_date = "unknown";
}  // namespace

void SetVersion(std::string version, std::string commit, std::string build_date) {
  g_version = std::move(version);
  g_commit = std::move(commit);
  g_build_date = std::move(build_date);
}

int Execute(int, char**) {
  std::printf("quorvik %s (commit: %s, built: %s)\n", g_version.c_str(), g_commit.c_str(),
              g_build_date.c_str());
  return 0;
}

}  // namespace quorvik::cli

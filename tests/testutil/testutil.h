// Helpers shared by the tests: a temporary directory removed at the end of
// the test, and a runner that starts a program with its own environment and
// captures its output and exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (parents created) and returns its path.
  std::string WriteFile(const std::string& rel, const std::string& content, unsigned mode = 0644);

 private:
  std::string path_;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  // The whole environment of the child (nothing is inherited).
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;
  std::string cwd;
  int timeout_seconds = 60;
};

// Runs argv[0] (a path) with argv, waits for it and returns its output.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts);

// Reads a whole file; empty when missing.
std::string ReadFileOrEmpty(const std::string& path);

// How many times `needle` occurs in `hay`, overlapping ones included.
int CountOf(const std::string& hay, const std::string& needle);

// The log without the "YYYY/MM/DD HH:MM:SS " prefix of every line.
std::string WithoutStamps(const std::string& log);

}  // namespace quorvik::testutil

// Helpers shared by the figure-printing benchmarks: wall clock, medians,
// running a reference command, and the "figure" lines that bench/run-all
// collects.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quorvik::bench {

using Clock = std::chrono::steady_clock;

inline double SinceUs(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Runs `args` (looked up on PATH) with stdout captured into `out`, or thrown
// away when `out` is null, and returns the wall time of the whole command in
// us. A command that fails ends the benchmark.
inline double RunCommand(const std::vector<std::string>& args, std::string* out) {
  int pipefd[2] = {-1, -1};
  if (out != nullptr && pipe(pipefd) != 0) Die("pipe");
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int fd = out != nullptr ? pipefd[1] : open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double us = SinceUs(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return us;
}

// One line per figure: what was measured, the reference, their ratio and
// the goal for that ratio.
inline void PrintFigure(const std::string& name, double value, const char* unit,
                        const std::string& ref, double ref_value, const char* goal) {
  std::printf("figure %-36s %10.3f %-5s vs %-22s %10.3f %-5s ratio %.3f  (goal %s)\n", name.c_str(),
              value, unit, ref.c_str(), ref_value, unit, value / ref_value, goal);
  std::fflush(stdout);
}

}  // namespace quorvik::bench

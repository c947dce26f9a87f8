// A private home for end-to-end runs of the quorvik binary: its own HOME and
// XDG directories, a config.yaml, a bin directory first on PATH for fake
// `last` and `systemctl`, the sqlite3 shell for seeding and reading the
// database, and a handle on a running `quorvik start` whose standard error
// goes to a file that the test watches.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace quorvik::e2e {

using testutil::CountOf;
using testutil::WithoutStamps;

using Clock = std::chrono::steady_clock;

// The whole seconds of a duration as the agent writes it ("1h0m5s",
// "59m58s", "7s"), or -1 for any other text.
inline long durationSeconds(const std::string& text) {
  static const std::regex re("(?:([0-9]+)h)?(?:([0-9]+)m)?([0-9]+)s");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return -1;
  auto part = [&](int i) { return m[i].matched ? std::stol(m[i]) : 0L; };
  return part(1) * 3600 + part(2) * 60 + part(3);
}

// A child process started from `path` with one argument; killed at the end.
class Child {
 public:
  Child(const std::string& path, const std::string& arg) {
    pid_ = fork();
    if (pid_ == 0) {
      execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Child() {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// A running `quorvik start` (or any argv); killed if the test leaves it.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string log_path)
      : log_path_(std::move(log_path)) {
    std::vector<std::string> env_strs;
    for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string Log() const { return testutil::ReadFileOrEmpty(log_path_); }
  // Waits until the log holds `needle` at least `times` times.
  bool WaitForLog(const std::string& needle, int times = 1, int timeout_s = 30) const {
    auto end = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < end) {
      if (CountOf(Log(), needle) >= times) return true;
      if (exited_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit status, -1 for a signal death, -2 when still running.
  int Wait(int timeout_s = 30) {
    auto end = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < end) {
      int st = 0;
      pid_t got = waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
  }
  // Stops the agent the way an operator does and returns its exit status.
  int Stop() {
    Signal(SIGTERM);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string log_path_;
};

class AgentEnv {
 public:
  AgentEnv() {
    std::filesystem::create_directories(dir_.Join("home"));
    std::filesystem::create_directories(dir_.Join("bin"));
    env_["HOME"] = dir_.Join("home");
    env_["XDG_CONFIG_HOME"] = dir_.Join("xdg-config");
    env_["XDG_DATA_HOME"] = dir_.Join("xdg-data");
    env_["PATH"] = dir_.Join("bin") + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    env_["TZ"] = "UTC";
    // Quiet, fast fakes of the two platform programs.
    WriteBin("last", "#!/bin/sh\nexit 0\n");
    WriteBin("systemctl", "#!/bin/sh\nexit 0\n");
  }

  testutil::TempDir& dir() { return dir_; }
  std::map<std::string, std::string>& env() { return env_; }
  std::string ConfigDir() const { return dir_.Join("xdg-config/quorvik"); }
  std::string DataDir() const { return ConfigDir() + "/data"; }
  std::string DBPath() const { return DataDir() + "/quorvik.db"; }

  void WriteConfig(const std::string& yaml) {
    dir_.WriteFile("xdg-config/quorvik/config.yaml", yaml);
  }
  void WriteBin(const std::string& name, const std::string& script) {
    dir_.WriteFile("bin/" + name, script, 0755);
  }
  // Creates the data directory and the database with its schema.
  void InitDB() {
    std::filesystem::create_directories(DataDir());
    Run({"status"});
  }

  testutil::RunResult Run(std::vector<std::string> args, int timeout_s = 60) {
    args.insert(args.begin(), QUORVIK_BINARY);
    testutil::RunOptions opts;
    opts.env = env_;
    opts.timeout_seconds = timeout_s;
    return testutil::Run(args, opts);
  }
  // Runs SQL through the sqlite3 shell; returns its standard output.
  std::string Sql(const std::string& sql) {
    testutil::RunOptions opts;
    opts.env = env_;
    opts.stdin_text = sql;
    auto r = testutil::Run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", DBPath()}, opts);
    return r.out + r.err;
  }

  std::unique_ptr<AgentProcess> Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "start");
    args.insert(args.begin(), QUORVIK_BINARY);
    // A fresh log per run, so a watcher never reads an earlier run's lines.
    return std::make_unique<AgentProcess>(args, env_,
                                          dir_.Join("agent-" + std::to_string(++runs_) + ".log"));
  }

 private:
  testutil::TempDir dir_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
};

}  // namespace quorvik::e2e

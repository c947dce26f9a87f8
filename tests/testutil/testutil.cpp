/*
 * Gives tests a private directory and a way to run a program and look at what it did. Run builds
 * the argument and environment arrays, forks, feeds standard input, then polls both output pipes
 * until they close or the deadline passes, and finally reaps the child to fill in the result.
 * TempDir creates its directory on construction and removes it on destruction, so paths from Join
 * and WriteFile are usable only while the object lives. The text helpers work on plain strings and
 * keep no state.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvik::testutil {

TempDir::TempDir() {
  // An empty TMPDIR counts as unset, otherwise the directory would land in the filesystem root.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorvik-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so a test that removed permissions
  // does not leave its tree behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are skipped because changing permissions through one would alter a target
    // that may lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& rel, const std::string& content, unsigned mode) {
  std::string p = Join(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    // The inner block closes the stream, so the content is flushed before the mode is set and the
    // file can end up read-only.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
  return p;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies on 0, 1 and 2
  // stay open. Without it the child would hold the write end of its own input and never see end of
  // file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : opts.env) env_strs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A failed chdir or execve shows up as exit code 127, the same code a program could return
    // itself.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its copies of the child's ends, or the output pipes would never reach
  // end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (opts.stdin_text) {
    const std::string& s = *opts.stdin_text;
    size_t off = 0;
    // write may take only part of the text, so the loop goes on from the offset reached.
    while (off < s.size()) {
      ssize_t n = write(in_pipe[1], s.data() + off, s.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // Closing this end gives the child end of file, also when no input text was set.
  close(in_pipe[1]);

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The child is not reaped yet, so its pid cannot have been reused. A timeout then normally
    // appears as signal 9 with exit_code -1, and output read so far is kept.
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so the read below sees the end and closes the pipe. poll
      // ignores the -1 stored then.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

int CountOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string WithoutStamps(const std::string& log) {
  std::string out;
  size_t p = 0;
  while (p < log.size()) {
    size_t end = log.find('\n', p);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(p, end - p);
    // The stamp is 10 characters of date, a space, 8 of time and a space, 20 in all. Shorter lines
    // stay whole, and a last line without a newline gains one.
    out += (line.size() >= 20 ? line.substr(20) : line) + "\n";
    p = end + 1;
  }
  return out;
}

}  // namespace quorvik::testutil

#include "util/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace quorvik::util {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting run looks at the context and at the child's state
// while nothing arrives on the pipe.
constexpr std::chrono::milliseconds kPollSlice{20};

// What execvp searches when PATH is not set at all.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status notFound(std::string_view name) {
  return Status::Error(ErrorCode::kNotFound,
                       "exec: \"" + std::string(name) + "\": executable file not found in $PATH");
}

Status exitError(int wstatus) {
  if (WIFEXITED(wstatus)) {
    return Status::Error("exit status " + std::to_string(WEXITSTATUS(wstatus)));
  }
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    const char* d = sigdescr_np(sig);
    std::string name = d != nullptr ? d : std::to_string(sig);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return Status::Error("signal: " + name);
  }
  return Status::Error("wait status " + std::to_string(wstatus));
}

// True once the child has ended. The child is left unreaped (WNOWAIT) so its
// pid, and with it the process group id, cannot be reused before the group
// is killed.
bool childExited(pid_t pid) {
  siginfo_t si{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return si.si_pid == pid;
    }
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

int reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

int millisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, kPollSlice.count()));
}

// Starts `path` in its own process group with stdout on `out_fd`, stdin and
// stderr on /dev/null, default signal dispositions and an empty signal mask.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Whatever descriptor some library left inheritable (the database, a
  // socket) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Status::Wrap("fork/exec " + path, Status::FromErrno(rc));
  return pid;
}

class ProcessRunner : public CommandRunner {
 public:
  explicit ProcessRunner(std::optional<std::string> search_path)
      : search_path_(std::move(search_path)) {}

  Result<std::string> Run(Context& ctx, const std::vector<std::string>& argv,
                          std::chrono::nanoseconds timeout) override {
    if (argv.empty()) return notFound("");
    if (Status s = ctx.Err(); !s.ok()) return s;
    std::string search;
    if (search_path_) {
      search = *search_path_;
    } else {
      const char* env = std::getenv("PATH");
      search = env != nullptr ? env : std::string(kDefaultSearchPath);
    }
    auto path = LookPath(argv[0], search);
    if (!path) return path.error();

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Status::Wrap("pipe", Status::FromErrno(errno));
    Fd rd(p[0]), wr(p[1]);
    auto pid = spawn(*path, argv, wr.get());
    wr.reset();
    if (!pid) return pid.error();
    ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    return collect(ctx, *pid, rd, Clock::now() + timeout);
  }

 private:
  // Reads the child's output until it has exited and the pipe is closed,
  // then reaps it. The run is cut short by the deadline, the context, too
  // much output, or a pipe still held open past the drain grace.
  Result<std::string> collect(Context& ctx, pid_t pid, Fd& rd, Clock::time_point deadline) {
    std::string out;
    bool eof = false;
    bool exited = false;
    Clock::time_point drain_until;
    Status stop;
    char buf[65536];
    for (;;) {
      if (!exited && childExited(pid)) {
        exited = true;
        drain_until = std::min(deadline, Clock::now() + kCommandDrainGrace);
      }
      if (exited && eof) break;
      if (Status s = ctx.Err(); !s.ok()) {
        stop = s;
        break;
      }
      auto now = Clock::now();
      if (now >= deadline) {
        stop = Status::DeadlineExceeded();
        break;
      }
      // A grandchild still holds the pipe: what the child wrote is in.
      if (exited && now >= drain_until) break;
      int wait_ms = millisUntil(exited ? drain_until : deadline);
      if (eof) {
        ::poll(nullptr, 0, wait_ms);
        continue;
      }
      pollfd pfd{rd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, wait_ms) <= 0) continue;
      for (;;) {
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
          if (out.size() > kMaxCommandOutput) break;
          continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (out.size() > kMaxCommandOutput) {
        stop = Status::Error("output exceeds " + std::to_string(kMaxCommandOutput) + " bytes");
        break;
      }
    }
    if (!stop.ok() || !eof) {
      // The child is not reaped yet, so its pid still names the group.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    rd.reset();
    int wstatus = reap(pid);
    if (!stop.ok()) return stop;
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return out;
    return exitError(wstatus);
  }

  const std::optional<std::string> search_path_;  // constant after construction
};

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  if (name.empty()) return notFound(name);
  if (name.find('/') != std::string_view::npos) return std::string(name);
  while (true) {
    size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return notFound(name);
}

std::shared_ptr<CommandRunner> NewProcessRunner(std::optional<std::string> search_path) {
  return std::make_shared<ProcessRunner>(std::move(search_path));
}

}  // namespace quorvik::util

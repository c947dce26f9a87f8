/*
 * Writes a fixed systemd unit to disk and drives systemctl around it. Installing writes the file,
 * reloads, then enables, and returns at the first failure, while removal goes through its steps
 * regardless. Each systemctl call goes to the host's injected runner if there is one, otherwise
 * through RunQuiet, which looks up the executable, starts it with posix_spawn and blocks until it
 * ends. The way the child ended becomes a Status, which Install wraps with the name of the step.
 */
#include "service/linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/file.h"

extern char** environ;

namespace quorvik::service {

namespace {

constexpr std::string_view kUnitFileContent =
    "[Unit]\n"
    "Description=quorvik - Server Behavior Analysis\n"
    "After=network.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/quorvik start --foreground\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "SyslogIdentifier=quorvik\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The search path is read anew for each call, and only when no runner was injected, so a caller
// with its own runner depends on neither PATH nor a real systemctl.
Status runSystemctl(const ServiceHost& host, const std::vector<std::string>& args) {
  if (host.systemctl) return host.systemctl(args);
  return RunQuiet("systemctl", args, DefaultSearchPath());
}

// stat follows symbolic links, so a link to a regular file counts. The type check is needed
// because directories usually carry execute bits too and would pass access.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// "killed" rather than "Killed": error texts stay lower case.
std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  // Only a lone leading capital is lowered: "Terminated" becomes "terminated", while a text
  // opening with two capitals, such as "CPU time limit exceeded", starts with an acronym and stays
  // as it is.
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z' &&
      !(name.size() > 1 && name[1] >= 'A' && name[1] <= 'Z')) {
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  }
  return name;
}

// The child starts with no signal blocked and the usual dispositions, even
// if the caller ignores or handles some of them.
Status setChildSignals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  int rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &defaults);
  // The mask and the default set are ignored by posix_spawn unless these flags are set, so this
  // call is what puts both into effect.
  if (rc == 0) rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return rc == 0 ? Status() : Status::FromErrno(rc);
}

Status setChildFiles(posix_spawn_file_actions_t* actions) {
  int rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  // Descriptor 2 copies 1, so this must come after the open that puts /dev/null on 1; earlier it
  // would copy the caller's own output.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, 1, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  return rc == 0 ? Status() : Status::FromErrno(rc);
}

// On success the child is running and not yet reaped: the caller must wait for the returned pid,
// or a zombie stays behind.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> argp;
  argp.reserve(argv.size() + 1);
  // The pointers borrow the strings in argv, which must stay unchanged until posix_spawn returns.
  // The cast only satisfies its signature; the strings are not modified.
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return Status::Wrap("start " + path, Status::FromErrno(rc));
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Status::Wrap("start " + path, Status::FromErrno(rc));
  }
  Status st = setChildFiles(&actions);
  if (st.ok()) st = setChildSignals(&attr);
  pid_t pid = -1;
  if (st.ok()) {
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argp.data(), environ);
    if (rc != 0) st = Status::FromErrno(rc);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!st.ok()) return Status::Wrap("start " + path, st);
  return pid;
}

}  // namespace

std::string_view UnitFileContent() { return kUnitFileContent; }

std::string DefaultSearchPath() {
  if (const char* path = std::getenv("PATH"); path != nullptr) return path;
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string def(n, '\0');
  ::confstr(_CS_PATH, def.data(), n);
  // confstr counts the closing NUL: for "/bin:/usr/bin" n is 14, and the string is cut back to its
  // 13 characters.
  def.resize(n - 1);
  return def;
}

Result<std::string> LookPath(const std::string& program, std::string_view search_path) {
  Status not_found = Status::Error(ErrorCode::kNotFound,
                                   "exec: \"" + program + "\": executable file not found in $PATH");
  if (program.empty()) return not_found;
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return not_found;
  }
  size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) the first colon is at 8, so start becomes 9; the last
  // entry ends at 13, and start 14 ends the loop. An empty search path gives one empty entry,
  // which is skipped.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return not_found;
}

Status RunQuiet(const std::string& program, const std::vector<std::string>& args,
                std::string_view search_path) {
  Result<std::string> path = LookPath(program, search_path);
  if (!path) return path.error();
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // The child sees the name as the caller gave it in argv[0], while the file executed is the full
  // path that was found.
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  Result<pid_t> pid = spawn(*path, argv);
  if (!pid) return pid.error();

  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait; giving up then would leave the
    // child unreaped and its result unknown.
    if (errno != EINTR) return Status::Wrap("wait " + *path, Status::FromErrno(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status();
    return Status::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Status::Error("signal: " + signalName(WTERMSIG(status)));
  return Status::Error("wait status " + std::to_string(status));
}

Status Install(const ServiceHost& host) {
  if (Status st = util::WriteFile(host.unit_path, kUnitFileContent, kUnitMode); !st.ok()) {
    return Status::Wrap("write unit file", st);
  }
  // systemd has to reread its units once the file is on disk, before enable refers to it. A
  // failure from here on leaves the written file in place.
  if (Status st = runSystemctl(host, {"daemon-reload"}); !st.ok()) {
    return Status::Wrap("daemon-reload", st);
  }
  if (Status st = runSystemctl(host, {"enable", kUnitName}); !st.ok()) {
    return Status::Wrap("enable service", st);
  }
  return Status();
}

Status Uninstall(const ServiceHost& host) {
  // A unit that is not running, not enabled or not there at all is the
  // usual case for some of these steps, so none of them can fail the
  // removal of the rest.
  (void)runSystemctl(host, {"stop", kUnitName});
  (void)runSystemctl(host, {"disable", kUnitName});
  (void)::unlink(host.unit_path.c_str());
  (void)runSystemctl(host, {"daemon-reload"});
  return Status();
}

Status Install() { return Install(ServiceHost{}); }

Status Uninstall() { return Uninstall(ServiceHost{}); }

}  // namespace quorvik::service

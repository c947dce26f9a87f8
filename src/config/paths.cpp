/*
 * Turns a PathEnv, a snapshot of the home, the XDG variables and the effective uid, into file
 * locations, and creates the directories among them. The functions ending in In work on the
 * PathEnv they are given and ask the file system only whether the system directory exists; the
 * forms without arguments take a fresh snapshot for each call. Data and database paths are built
 * from the configuration directory and move with it, while the log directory is chosen on its own.
 */
#include "config/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/file.h"

namespace quorvik::config {

namespace {

constexpr std::string_view kProgramDir = "quorvik";
constexpr std::string_view kSystemConfigDir = "/etc/quorvik";
constexpr std::string_view kKavrinDir = "kavrin";
constexpr std::string_view kSystemKavrinDir = "/etc/kavrin";

// Unset and empty variables both come back as "", so callers need only test empty(); building a
// std::string from a null pointer would be undefined.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The three-step rule shared by our own and the companion's directory.
std::string resolveDir(const PathEnv& env, std::string_view system_dir, std::string_view name) {
  // Plain concatenation works because system_dir starts with a slash: root "/tmp/r" probes
  // "/tmp/r/etc/quorvik", yet the value returned is "/etc/quorvik".
  std::string probe = env.system_root + std::string(system_dir);
  struct stat st;
  if (::stat(probe.c_str(), &st) == 0) return std::string(system_dir);
  if (!env.xdg_config_home.empty()) return JoinPath({env.xdg_config_home, name});
  return JoinPath({env.home, ".config", name});
}

}  // namespace

std::string PasswdHome(unsigned uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, so the buffer then starts at 4096 bytes.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int err = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. Doubling stops once the buffer holds 1 MiB, eight steps
    // from 4096, so the loop ends.
    if (err == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) found = nullptr;
    break;
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into buf; the return value copies the text before buf is destroyed.
    return found->pw_dir;
  }
  return uid == 0 ? "/root" : "";
}

PathEnv PathEnv::FromProcess() {
  PathEnv env;
  env.home = envValue("HOME");
  // A service started without HOME still finds the files `init` put under
  // its user's home, as most tools do.
  if (env.home.empty()) env.home = PasswdHome(static_cast<unsigned>(::geteuid()));
  env.xdg_config_home = envValue("XDG_CONFIG_HOME");
  env.xdg_data_home = envValue("XDG_DATA_HOME");
  env.euid = static_cast<unsigned>(::geteuid());
  return env;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps {"", ".config", "quorvik"} relative; a separator after the
    // empty one would make it "/.config/quorvik".
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // CleanPath turns "" into ".", so the case with no elements is answered separately.
  return any ? CleanPath(joined) : std::string();
}

std::string ConfigDirIn(const PathEnv& env) {
  return resolveDir(env, kSystemConfigDir, kProgramDir);
}
std::string ConfigPathIn(const PathEnv& env) { return JoinPath({ConfigDirIn(env), "config.yaml"}); }
std::string DataDirIn(const PathEnv& env) { return JoinPath({ConfigDirIn(env), "data"}); }
std::string DBPathIn(const PathEnv& env) { return JoinPath({DataDirIn(env), "quorvik.db"}); }

std::string LogDirIn(const PathEnv& env) {
  // Tested first, so for root neither XDG_DATA_HOME nor the home affects the logs.
  if (env.euid == 0) return JoinPath({"/var/log", kProgramDir});
  if (!env.xdg_data_home.empty()) return JoinPath({env.xdg_data_home, kProgramDir, "logs"});
  return JoinPath({env.home, ".local", "share", kProgramDir, "logs"});
}

std::string KavrinConfigDirIn(const PathEnv& env) {
  return resolveDir(env, kSystemKavrinDir, kKavrinDir);
}
std::string KavrinSecretPathIn(const PathEnv& env) {
  return JoinPath({KavrinConfigDirIn(env), "secret"});
}
std::string KavrinConfigPathIn(const PathEnv& env) {
  return JoinPath({KavrinConfigDirIn(env), "config.yaml"});
}

// Recurses up to the nearest existing ancestor, then makes directories on the way back down.
Status MakeDirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return util::PathError("mkdir", path, ENOTDIR);
  }
  // Parents first; a path without a slash (relative, one element) has none.
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    // Searching from the last non-slash skips trailing slashes: "/a/b/" recurses into "/a", and
    // there the slash at 0 ends the recursion.
    size_t slash = path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      Status s = MakeDirAll(path.substr(0, slash));
      if (!s.ok()) return s;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it in between; that is fine if it is a
    // directory now.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return util::PathError("mkdir", path, err);
  }
  return Status();
}

Status EnsureDirsIn(const PathEnv& env) {
  // All three paths are resolved before the first mkdir, so creating one cannot change where the
  // others point.
  for (const std::string& dir : {ConfigDirIn(env), DataDirIn(env), LogDirIn(env)}) {
    Status s = MakeDirAll(dir);
    if (!s.ok()) return s;
  }
  return Status();
}

std::string ConfigDir() { return ConfigDirIn(PathEnv::FromProcess()); }
std::string ConfigPath() { return ConfigPathIn(PathEnv::FromProcess()); }
std::string DataDir() { return DataDirIn(PathEnv::FromProcess()); }
std::string DBPath() { return DBPathIn(PathEnv::FromProcess()); }
std::string LogDir() { return LogDirIn(PathEnv::FromProcess()); }
Status EnsureDirs() { return EnsureDirsIn(PathEnv::FromProcess()); }
std::string KavrinConfigDir() { return KavrinConfigDirIn(PathEnv::FromProcess()); }
std::string KavrinSecretPath() { return KavrinSecretPathIn(PathEnv::FromProcess()); }
std::string KavrinConfigPath() { return KavrinConfigPathIn(PathEnv::FromProcess()); }

}  // namespace quorvik::config

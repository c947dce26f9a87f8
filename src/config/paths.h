// Where quorvik keeps its files: the configuration directory, the data
// directory with the database, the log directory, and where the companion
// agent kavrin keeps its secret and configuration. Every function looks at
// the file system and the environment anew on each call (no cache), so the
// answer changes as soon as /etc/quorvik appears or the environment changes.
// Safe to call from any thread; the functions keep no state.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/path.h"
#include "util/status.h"

namespace quorvik::config {

// The inputs of the placement rules. The public functions below use
// PathEnv::FromProcess(); tests build their own so that nothing depends on
// (or writes to) the real /etc or the caller's home.
struct PathEnv {
  // Prefix under which the existence of /etc/quorvik and /etc/kavrin is
  // checked; empty means the real root. The returned paths still read
  // "/etc/quorvik" and "/etc/kavrin".
  std::string system_root;
  std::string home;             // HOME; when unset or empty, PasswdHome(euid)
  std::string xdg_config_home;  // XDG_CONFIG_HOME; empty when unset
  std::string xdg_data_home;    // XDG_DATA_HOME; empty when unset
  unsigned euid = 0;

  // The real environment and effective user id of this process.
  static PathEnv FromProcess();
};

// The home directory of user `uid` in the password database; "/root" for
// uid 0 and "" for any other uid when the database names none.
std::string PasswdHome(unsigned uid);

// Joins the non-empty elements with "/" and cleans the result lexically.
// Returns "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

using util::CleanPath;

// "/etc/quorvik" when a status query on it succeeds (whatever it is), else
// $XDG_CONFIG_HOME/quorvik, else <home>/.config/quorvik, where <home> is
// HOME or, without it, the user's home from the password database
// (relative when neither names one).
std::string ConfigDir();
std::string ConfigPath();  // ConfigDir()/config.yaml
std::string DataDir();     // ConfigDir()/data
std::string DBPath();      // DataDir()/quorvik.db
// /var/log/quorvik for euid 0, else $XDG_DATA_HOME/quorvik/logs, else
// $HOME/.local/share/quorvik/logs.
std::string LogDir();

// Creates ConfigDir(), DataDir() and LogDir() in that order, with missing
// parents, each new directory with mode 0700 (reduced by the umask).
// Existing directories are left as they are. The first failure is returned
// unwrapped ("mkdir PATH: cause"); directories made before it stay.
Status EnsureDirs();

// The same three rules as ConfigDir() with "/etc/kavrin" and "kavrin".
std::string KavrinConfigDir();
std::string KavrinSecretPath();  // KavrinConfigDir()/secret
std::string KavrinConfigPath();  // KavrinConfigDir()/config.yaml

// The same functions over an explicit environment.
std::string ConfigDirIn(const PathEnv& env);
std::string ConfigPathIn(const PathEnv& env);
std::string DataDirIn(const PathEnv& env);
std::string DBPathIn(const PathEnv& env);
std::string LogDirIn(const PathEnv& env);
Status EnsureDirsIn(const PathEnv& env);
std::string KavrinConfigDirIn(const PathEnv& env);
std::string KavrinSecretPathIn(const PathEnv& env);
std::string KavrinConfigPathIn(const PathEnv& env);

// Creates `path` and its missing parents with mode 0700. An existing
// directory is fine; an existing non-directory fails with ENOTDIR.
Status MakeDirAll(const std::string& path);

}  // namespace quorvik::config

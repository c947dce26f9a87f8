// Installs and removes the systemd unit that runs the agent permanently.
// `Install` writes the unit file and has systemd load and enable it;
// `Uninstall` stops, disables and removes it. Neither copies the executable
// nor starts the agent: the unit always runs /usr/local/bin/quorvik, and
// putting it there is the operator's job. Root rights are not checked up
// front; without them `Install` fails on the unit file and `Uninstall`
// quietly does nothing. Everything here runs on the caller's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quorvik::service {

inline constexpr char kUnitPath[] = "/etc/systemd/system/quorvik.service";
inline constexpr char kUnitName[] = "quorvik";
// Requested when the unit file is created; the umask still applies.
inline constexpr unsigned kUnitMode = 0644;

// The unit file's exact content: 16 lines, each ended by a line feed.
std::string_view UnitFileContent();

// Writes the unit file (created with kUnitMode, or truncated and rewritten
// keeping its mode), then runs `systemctl daemon-reload` and `systemctl
// enable quorvik`, stopping at the first failure. Errors: "write unit file:
// %w", "daemon-reload: %w", "enable service: %w".
Status Install();

// Runs `systemctl stop quorvik` and `systemctl disable quorvik`, removes the
// unit file and runs `systemctl daemon-reload`. Every step runs whatever
// happened before it and every failure is ignored, so this always succeeds.
Status Uninstall();

// ---- The pieces behind Install and Uninstall, reachable by tests. ----

// Runs systemctl with `args` and reports how it ended (see RunQuiet).
using SystemctlRunner = std::function<Status(const std::vector<std::string>& args)>;

struct ServiceHost {
  std::string unit_path = kUnitPath;
  SystemctlRunner systemctl;  // empty: RunQuiet("systemctl", args, $PATH)
};

Status Install(const ServiceHost& host);
Status Uninstall(const ServiceHost& host);

// Finds `program` the way a shell would: a name containing '/' is taken as
// it stands; otherwise each directory of the colon-separated `search_path`
// is tried in turn for a regular file with execute permission. Directories
// that are empty or relative are skipped, so a root command never runs a
// program picked up from whatever directory it was started in. Returns the
// full path, or the error `exec: "NAME": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& program, std::string_view search_path);

// Runs `program` (found with LookPath over `search_path`) with `args`,
// without a shell, in the caller's environment, with standard input, output
// and error on /dev/null and no other descriptor inherited, and waits for
// it. Ok when it exits with status 0. Errors: the lookup or starting error
// ("start PATH: cause"), "exit status N", or "signal: NAME" when a signal
// ended it.
Status RunQuiet(const std::string& program, const std::vector<std::string>& args,
                std::string_view search_path);

// The process's executable search path: $PATH, or the system's default
// search path when PATH is not set.
std::string DefaultSearchPath();

}  // namespace quorvik::service

// The cron collector ("cron"): the job lines of the system and per-user cron
// tables and the systemd timers. Reading and parsing are split so the parse
// steps below can be driven from tests and fuzzers with plain text. Called
// from the scan loop only; holds no state between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.h"
#include "collector/records.h"
#include "util/command_runner.h"

namespace quorvik::collector {

// The collector's name: the key of its stored rows, its baseline and its
// anomalies.
inline constexpr std::string_view kCronName = "cron";

// A system table ("/etc/crontab" exactly, or any path holding "cron.d")
// carries a user field between schedule and command; every other table is
// a per-user table whose user is its file name.
bool IsSystemCrontab(std::string_view path);

// One job line, already trimmed and known not to be a comment or an
// environment assignment: five time fields (or one "@" word), for system
// tables a user, then the command. Returns nothing for a line with too few
// words. `source` is the table's host path, `default_user` the per-user
// table's owner ("" for system tables). Schedules are not validated.
std::optional<CronEntry> ParseCronLine(std::string_view line, std::string_view source,
                                       std::string_view default_user);

// True for an environment setting of a table, given a trimmed line: NAME=VALUE
// where NAME is a shell-style name ([A-Za-z_][A-Za-z0-9_]*), optionally in
// single or double quotes, with optional blanks around "=". A job whose
// command holds "=" is not one.
bool IsCronEnvironmentLine(std::string_view line);

// One raw line of a table as read from the file: trims it, skips blank
// lines, comments and environment settings (IsCronEnvironmentLine), and
// parses the rest with ParseCronLine.
std::optional<CronEntry> ParseCrontabLine(std::string_view raw, std::string_view source,
                                          std::string_view default_user);

// The output of `systemctl list-timers --all --no-pager --plain`: one
// "systemd_timer" entry per line that names a unit ending in ".timer", with
// the activated unit (the next word, or "") as its command. The header, the
// closing count line and lines of fewer than six words are skipped.
std::vector<CronEntry> ParseTimerListing(std::string_view output);

// The cron collector reading the host below `host_root` and running
// `systemctl` through `runner` (5-second deadline).
std::unique_ptr<Collector> NewCronCollector(std::string host_root,
                                            std::shared_ptr<util::CommandRunner> runner);

}  // namespace quorvik::collector

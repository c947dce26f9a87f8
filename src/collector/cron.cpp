/*
 * Gathers scheduled jobs from the crontab files below the host root and from systemctl's timer
 * listing into one snapshot, in a fixed order of sources. Crontab lines go through
 * ParseCrontabLine, which drops blanks, comments and settings, and then ParseCronLine, which
 * splits schedule, user and command. Timer output goes through ParseTimerListing. Sources that
 * cannot be read simply add nothing.
 */
#include "collector/cron.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "collector/host_text.h"
#include "util/host_root.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvik::collector {
namespace {

using hosttext::Fields;
using hosttext::ForEachLine;
using hosttext::JoinWords;
using hosttext::ReadLines;

constexpr std::chrono::seconds kSystemctlTimeout{5};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first because the unsigned subtraction would otherwise wrap and make
  // substr throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names of the entries of `dir` that are not directories and do not start
// with ".", in byte-wise order. Empty when the directory cannot be listed.
std::vector<std::string> tableNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. lstat does not follow links, so a link to a
    // directory counts as a non-directory, just as it does when the type is reported.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the entries of unchanged directories in the same
  // sequence.
  std::sort(names.begin(), names.end());
  return names;
}

class cronCollector : public Collector {
 public:
  cronCollector(std::string host_root, std::shared_ptr<util::CommandRunner> runner)
      : root_(std::move(host_root)), runner_(std::move(runner)) {}

  std::string_view Name() const override { return kCronName; }

  Result<SnapshotRecord> Collect(util::Context& ctx) override {
    CronSnapshot snap;
    readCrontab("/etc/crontab", "", snap);
    readCronDir("/etc/cron.d", snap);
    readCronDir("/var/spool/cron/crontabs", snap);
    // The crontabs directory handled just before lies inside this one; tableNames leaves out
    // directories, so it is not taken for a table.
    readCronDir("/var/spool/cron", snap);
    readSystemdTimers(ctx, snap);
    return SnapshotRecord(std::move(snap));
  }

 private:
  // Appends the jobs of one table (a host path). An unreadable table adds
  // nothing; a line too long is passed over, logged once for the table, and
  // the jobs after it still count.
  void readCrontab(const std::string& path, const std::string& user, CronSnapshot& snap) {
    // The file is opened below the host root, but entries and log lines carry the path without
    // that prefix.
    auto read = ReadLines(util::HostPath(root_, path), [&](std::string_view line) {
      if (auto e = ParseCrontabLine(line, path, user)) snap.entries.push_back(std::move(*e));
    });
    if (read && *read > 0) util::LogLine(hosttext::SkippedLongLineText(Name(), path));
  }

  void readCronDir(const std::string& dir, CronSnapshot& snap) {
    // Tables under the spool are named after their user and have no user column; in the others the
    // user comes from each line.
    bool per_user = dir.find("spool/cron") != std::string::npos;
    for (const auto& name : tableNames(util::HostPath(root_, dir))) {
      readCrontab(dir + "/" + name, per_user ? name : "", snap);
    }
  }

  // A missing, failing or slow systemctl only leaves the timers out.
  void readSystemdTimers(util::Context& ctx, CronSnapshot& snap) {
    auto out = runner_->Run(ctx, {"systemctl", "list-timers", "--all", "--no-pager", "--plain"},
                            kSystemctlTimeout);
    if (!out) return;
    for (auto& e : ParseTimerListing(*out)) snap.entries.push_back(std::move(e));
  }

  const std::string root_;                             // constant after construction
  const std::shared_ptr<util::CommandRunner> runner_;  // constant after construction
};

}  // namespace

bool IsSystemCrontab(std::string_view path) {
  return path == "/etc/crontab" || path.find("cron.d") != std::string_view::npos;
}

// In a system table, "17 * * * * root run-parts /x" gives the schedule "17 * * * *", user "root"
// and command "run-parts /x". In a user table the command would start at "root". Lines without a
// word after the schedule give no entry.
std::optional<CronEntry> ParseCronLine(std::string_view line, std::string_view source,
                                       std::string_view default_user) {
  auto words = Fields(line);
  bool system = IsSystemCrontab(source);
  CronEntry e;
  e.type = "cron";
  e.user = std::string(default_user);
  e.source = std::string(source);
  // Words taken by the schedule: one "@" word or five time fields.
  size_t sched = (!words.empty() && words[0].front() == '@') ? 1 : 5;
  if (words.size() < sched + 1) return std::nullopt;
  e.schedule = JoinWords(words, 0, sched);
  size_t cmd = sched;
  // With just one word after the schedule, that word is the command and the default user stays.
  if (system && words.size() >= sched + 2) {
    e.user = std::string(words[sched]);
    cmd = sched + 1;
  }
  e.command = JoinWords(words, cmd);
  return e;
}

// Accepts a name, optionally in matching quotes, followed by blanks and "=". PATH = /bin is a
// setting; "* * * * * curl u?a=b" is not, since "*" cannot start a name.
bool IsCronEnvironmentLine(std::string_view line) {
  auto nameStart = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  auto nameChar = [&](char c) { return nameStart(c) || (c >= '0' && c <= '9'); };
  size_t i = 0;
  char quote = 0;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) quote = line[i++];
  if (i >= line.size() || !nameStart(line[i])) return false;
  while (i < line.size() && nameChar(line[i])) ++i;
  if (quote != 0) {
    if (i >= line.size() || line[i] != quote) return false;
    ++i;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == '=';
}

std::optional<CronEntry> ParseCrontabLine(std::string_view raw, std::string_view source,
                                          std::string_view default_user) {
  std::string_view line = util::TrimSpace(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Only a real NAME=VALUE line is a setting: a "=" in a job's command (a
  // URL query, --opt=value) must not hide the job.
  if (IsCronEnvironmentLine(line)) return std::nullopt;
  return ParseCronLine(line, source, default_user);
}

std::vector<CronEntry> ParseTimerListing(std::string_view output) {
  std::vector<CronEntry> out;
  ForEachLine(output, [&](std::string_view raw) {
    std::string_view line = util::TrimSpace(raw);
    if (line.empty() || startsWith(line, "NEXT") ||
        line.find(" timers listed") != std::string_view::npos) {
      return;
    }
    auto words = Fields(line);
    if (words.size() < 6) return;
    // Date columns vary in word count, so the unit is found by its suffix, not its position. A
    // line ending "logrotate.timer logrotate.service" yields the first as schedule and source and
    // the second as command.
    for (size_t i = 0; i < words.size(); ++i) {
      if (!endsWith(words[i], ".timer")) continue;
      CronEntry e;
      e.type = "systemd_timer";
      e.schedule = std::string(words[i]);
      e.command = i + 1 < words.size() ? std::string(words[i + 1]) : "";
      e.source = e.schedule;
      out.push_back(std::move(e));
      // Leaves only the callback for this line, so a line gives at most one entry.
      return;
    }
  });
  return out;
}

std::unique_ptr<Collector> NewCronCollector(std::string host_root,
                                            std::shared_ptr<util::CommandRunner> runner) {
  return std::make_unique<cronCollector>(std::move(host_root), std::move(runner));
}

std::unique_ptr<Collector> NewCronCollector(std::string host_root) {
  return NewCronCollector(std::move(host_root), util::NewProcessRunner());
}

}  // namespace quorvik::collector

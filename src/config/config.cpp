/*
 * Builds the settings record in layers, defaults first and the text of the configuration file
 * decoded over them, and writes it back on request. It also reads kavrin's secret and endpoints,
 * from the directory stored in the record or, when that is empty, from the one the environment
 * gives. The work is done in the functions taking a PathEnv; their short forms pass the process's
 * own.
 */
#include "config/config.h"

#include <cerrno>

#include "util/file.h"
#include "util/text.h"

namespace quorvik::config {

std::vector<std::string> DefaultWatchPaths() {
  return {
      "/etc/ssh/sshd_config",
      "/etc/crontab",
      "/etc/passwd",
      "/etc/shadow",
      "/etc/sudoers",
      "/etc/systemd/system/",
      "/var/spool/cron/",
      "/root/.ssh/authorized_keys",
      // Libraries forced into every process, and where the loader looks.
      "/etc/ld.so.preload",
      "/etc/ld.so.conf.d/",
      // Rights, logins and sessions.
      "/etc/sudoers.d/",
      "/etc/pam.d/",
      "/etc/ssh/sshd_config.d/",
      "/etc/profile.d/",
      // What runs at boot outside systemd's own units.
      "/etc/rc.local",
      "/etc/init.d/",
  };
}

// The empty test must come first, as front() on an empty view is undefined. "disk_2" passes, while
// "2disk" and "_disk" fail on their first character.
bool IsCollectorSwitchName(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Fields not set here keep their member initialisers, such as one hour for KeepAllSnapshotsFor.
// The kavrin directory is resolved now, so later changes to the environment do not reach this
// record.
Config DefaultIn(const PathEnv& env) {
  Config c;
  c.KavrinConfigDir = KavrinConfigDirIn(env);
  c.ScanInterval = 60 * util::kSecond;
  c.LearningDuration = 72 * util::kHour;
  c.Collectors = CollectorsConfig{};
  c.Filesystem.WatchPaths = DefaultWatchPaths();
  c.Cloud.APIURL = kDefaultAPIURL;
  c.Logging.Level = "info";
  return c;
}

Config Default() { return DefaultIn(PathEnv::FromProcess()); }

Result<Config> LoadIn(const PathEnv& env) {
  Config base = DefaultIn(env);
  Result<std::string> data = util::ReadFile(ConfigPathIn(env));
  if (!data) {
    // Only a missing file means "use the defaults"; a file in the place of
    // a directory or one we may not read is the operator's to fix.
    if (data.error().sys_errno() == ENOENT) return base;
    return Status::Wrap("read config", data.error());
  }
  // Settings the text does not mention keep the value from base, which is moved away here and must
  // not be used afterwards.
  Result<Config> cfg = DecodeConfig(*data, std::move(base));
  if (!cfg) return Status::Wrap("parse config", cfg.error());
  return cfg;
}

Result<Config> Load() { return LoadIn(PathEnv::FromProcess()); }

Status Config::SaveIn(const PathEnv& env) const {
  Status s = EnsureDirsIn(env);
  if (!s.ok()) return Status::Wrap("create dirs", s);
  // Encoding comes before the file is opened, so a record that cannot be encoded leaves the
  // existing file untouched.
  Result<std::string> doc = EncodeConfig(*this);
  if (!doc) return Status::Wrap("marshal config", doc.error());
  return util::WriteFile(ConfigPathIn(env), *doc, 0600);
}

Status Config::Save() const { return SaveIn(PathEnv::FromProcess()); }

Result<std::string> Config::LoadKavrinSecretIn(const PathEnv& env) const {
  // The stored directory is used as written, without cleaning.
  std::string path =
      KavrinConfigDir.empty() ? KavrinSecretPathIn(env) : KavrinConfigDir + "/secret";
  Result<std::string> data = util::ReadFile(path);
  if (!data) return Status::Wrap("read kavrin secret from " + path, data.error());
  return std::string(util::TrimSpace(*data));
}

Result<std::string> Config::LoadKavrinSecret() const {
  return LoadKavrinSecretIn(PathEnv::FromProcess());
}

// A missing file is an error here, unlike in LoadIn, and no default endpoints are filled in.
Result<KavrinConfig> Config::LoadKavrinCloudConfigIn(const PathEnv& env) const {
  std::string path =
      KavrinConfigDir.empty() ? KavrinConfigPathIn(env) : KavrinConfigDir + "/config.yaml";
  Result<std::string> data = util::ReadFile(path);
  if (!data) return Status::Wrap("read kavrin config from " + path, data.error());
  Result<KavrinConfig> k = DecodeKavrinConfig(*data);
  if (!k) return Status::Wrap("parse kavrin config", k.error());
  return k;
}

Result<KavrinConfig> Config::LoadKavrinCloudConfig() const {
  return LoadKavrinCloudConfigIn(PathEnv::FromProcess());
}

}  // namespace quorvik::config

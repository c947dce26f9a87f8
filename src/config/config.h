// The agent's settings record, its defaults, and the configuration file
// config.yaml: Load reads it over the defaults (a missing file means the
// defaults), Save writes it. Also reads the companion agent kavrin's secret
// and cloud endpoints; those files are never written here.
//
// Config is a plain value: callers own what these functions return and may
// change it before use. Nothing here keeps state; every function may be
// called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::config {

// The API URL of the cloud service when kavrin names none.
inline constexpr const char* kDefaultAPIURL = "https://api.quorvik.io";

// True for a name a collector's switch may have: a lower-case letter, then
// lower-case letters, digits and '_'.
bool IsCollectorSwitchName(std::string_view name);

struct CollectorsConfig {
  bool Processes = true;
  bool Network = true;
  bool Filesystem = true;
  bool Cron = true;
  bool Users = true;
  // The switches of the collectors that came after these five, by the
  // collector's name (a lower-case letter, then letters, digits and '_').
  // A collector without one here runs.
  std::map<std::string, bool, std::less<>> Others;
  bool operator==(const CollectorsConfig&) const = default;
};

struct FilesystemConfig {
  std::vector<std::string> WatchPaths;
  // Report files that appear where nothing was learned ("new_file"). Only
  // written to the file when switched off.
  bool ReportNewFiles = true;
  // Fold a change that the package database verifies as the package's own
  // into the baseline instead of reporting it. Written only when true, so
  // `init` leaves it out.
  bool AcceptPackageChanges = false;
  bool operator==(const FilesystemConfig&) const = default;
};

struct NetworkConfig {
  // Report client addresses connecting in that were never seen while
  // learning ("new_inbound_source"). Only written to the file when on.
  bool ReportInboundSources = false;
  bool operator==(const NetworkConfig&) const = default;
};

struct CloudConfig {
  std::string APIURL;
  std::string ReceiverURL;  // left out of the file when empty
  bool operator==(const CloudConfig&) const = default;
};

struct LoggingConfig {
  std::string Level;
  std::string File;
  // "text" or "json"; empty means text. Left out of the file when empty.
  std::string Format;
  bool operator==(const LoggingConfig&) const = default;
};

// How the store keeps snapshots. Snapshots newer than KeepAllSnapshotsFor
// are all kept; older ones, once folded, only the first of each hour per
// collector. Written to the file only when it differs from the default, so
// `init`'s document stays as it was.
struct StorageConfig {
  util::Duration KeepAllSnapshotsFor = util::kHour;
  bool operator==(const StorageConfig&) const = default;
};

struct MetricsConfig {
  // Where the agent writes quorvik.prom after every scan for a textfile
  // metrics collector. Empty: no metrics file. Left out of the file when empty.
  std::string TextfileDir;
  bool operator==(const MetricsConfig&) const = default;
};

// The companion's config.yaml; only its cloud endpoints are read.
struct KavrinConfig {
  CloudConfig Cloud;
  bool operator==(const KavrinConfig&) const = default;
};

struct Config {
  // Where kavrin's secret and config.yaml live. Empty: resolved anew with
  // KavrinConfigDir() at each use.
  std::string KavrinConfigDir;
  util::Duration ScanInterval = 0;
  util::Duration LearningDuration = 0;
  CollectorsConfig Collectors;
  FilesystemConfig Filesystem;
  NetworkConfig Network;
  CloudConfig Cloud;
  LoggingConfig Logging;
  StorageConfig Storage;
  MetricsConfig Metrics;

  // EnsureDirs(), then writes config.yaml: created with mode 0600 (less
  // the umask), or truncated and rewritten keeping its mode. Failures:
  // "create dirs: <cause>", "marshal config: <cause>", or the write error
  // itself ("open PATH: cause").
  Status Save() const;
  Status SaveIn(const PathEnv& env) const;

  // The secret at KavrinConfigDir + "/secret" (or KavrinSecretPath() when
  // the field is empty), without surrounding white space. A blank file
  // gives "" and no error. Failure: "read kavrin secret from PATH: cause".
  // The secret is a credential: callers never log, print or store it.
  Result<std::string> LoadKavrinSecret() const;
  Result<std::string> LoadKavrinSecretIn(const PathEnv& env) const;

  // The endpoints from KavrinConfigDir + "/config.yaml" (or
  // KavrinConfigPath()), decoded into an empty record. Failures: "read
  // kavrin config from PATH: cause", "parse kavrin config: cause".
  Result<KavrinConfig> LoadKavrinCloudConfig() const;
  Result<KavrinConfig> LoadKavrinCloudConfigIn(const PathEnv& env) const;

  bool operator==(const Config&) const = default;
};

// A new record with the defaults: scan every 60 s, learn for 72 h, all
// collectors on, the default watch list (DefaultWatchPaths), new files
// reported, inbound sources not, the default API URL, level "info".
Config Default();
// The default watch list: files and directories (ending in "/") where a
// change or a new file is how an intruder keeps a foothold.
std::vector<std::string> DefaultWatchPaths();
Config DefaultIn(const PathEnv& env);

// Reads ConfigPath() over Default(). A missing file (or missing directory
// on its path) gives the defaults and creates nothing. Failures: "read
// config: <cause>" and "parse config: <cause>" (the cause names the line);
// a failure returns no record at all.
Result<Config> Load();
Result<Config> LoadIn(const PathEnv& env);

// The decoding and encoding of the file, without touching the disk.
// DecodeConfig reads `text` over `base`; failures are kParse errors naming
// the line. EncodeConfig gives the exact document Save writes and checks
// that it reads back to the same record.
Result<Config> DecodeConfig(std::string_view text, Config base);
Result<KavrinConfig> DecodeKavrinConfig(std::string_view text);
Result<std::string> EncodeConfig(const Config& cfg);

}  // namespace quorvik::config

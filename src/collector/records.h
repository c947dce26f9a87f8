// The snapshot records of the five collectors and their JSON form. The JSON
// text is what the snapshots table stores and what the baseline engine and
// the detector read back, so every key, order and empty-value rule here is
// part of the database format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot_record.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace simdjson::dom {
class parser;
}

namespace quorvik::collector {

struct ProcessInfo {
  int64_t pid = 0;
  std::string binary_path;
  std::string name;
  std::string cmdline;
  int64_t ppid = 0;
  std::string parent_path;  // left out of JSON when empty
  int64_t rss_bytes = 0;
  // An executable that ran since the previous scan and was not running at
  // this one: seen by the exec watch, not in /proc. Written as "exited":
  // true; the key is left out for running processes.
  bool exited = false;
};

struct ProcessSnapshot {
  std::vector<ProcessInfo> processes;  // JSON null when empty
};

struct ListeningPort {
  int64_t port = 0;
  std::string address;
  int64_t pid = 0;       // left out when 0
  std::string process;   // left out when empty
  std::string protocol;  // "tcp" or "tcp6"
};

// An established connection, whichever side opened it.
struct OutboundConnection {
  int64_t local_port = 0;
  std::string remote_ip;
  int64_t remote_port = 0;
  int64_t pid = 0;       // left out when 0
  std::string process;   // left out when empty
  bool inbound = false;  // accepted on a listening socket; left out when false
};

struct NetworkSnapshot {
  std::vector<ListeningPort> listening;      // null when empty
  std::vector<OutboundConnection> outbound;  // null when empty
};

struct FileChecksum {
  std::string path;
  std::string sha256;
  util::Time mod_time;
  int64_t size = 0;
};

struct FilesystemSnapshot {
  std::vector<FileChecksum> files;  // null when empty
};

struct CronEntry {
  std::string type;  // "cron" or "systemd_timer"
  std::string schedule;
  std::string command;
  std::string user;  // left out when empty
  std::string source;
};

struct CronSnapshot {
  std::vector<CronEntry> entries;  // null when empty
};

struct UserAccount {
  std::string username;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string home;
  std::string shell;
};

struct SSHKey {
  std::string fingerprint;
  std::string type;
  std::string comment;  // left out when empty
};

struct LoginEntry {
  std::string username;
  std::string source_ip;
};

struct UsersSnapshot {
  std::vector<UserAccount> accounts;                    // null when empty
  std::map<std::string, std::vector<SSHKey>> ssh_keys;  // always an object
  std::vector<LoginEntry> logins;                       // null when empty
};

// Compact JSON text of a record, keys in field order.
std::string ToJson(const ProcessSnapshot& s);
std::string ToJson(const NetworkSnapshot& s);
std::string ToJson(const FilesystemSnapshot& s);
std::string ToJson(const CronSnapshot& s);
std::string ToJson(const UsersSnapshot& s);

// Decodes stored JSON text into a fresh record: unknown keys ignored,
// missing keys empty, a value of the wrong JSON type fails the decode.
Result<ProcessSnapshot> ParseProcessSnapshot(std::string_view json);
Result<NetworkSnapshot> ParseNetworkSnapshot(std::string_view json);
Result<FilesystemSnapshot> ParseFilesystemSnapshot(std::string_view json);
Result<CronSnapshot> ParseCronSnapshot(std::string_view json);
Result<UsersSnapshot> ParseUsersSnapshot(std::string_view json);

// The same with a parser the caller keeps: reading many rows through one
// parser reuses its buffers instead of allocating them for every row. The
// record owns its text; the parser may be reused at once.
Result<ProcessSnapshot> ParseProcessSnapshot(std::string_view json, simdjson::dom::parser& parser);
Result<NetworkSnapshot> ParseNetworkSnapshot(std::string_view json, simdjson::dom::parser& parser);
Result<FilesystemSnapshot> ParseFilesystemSnapshot(std::string_view json,
                                                   simdjson::dom::parser& parser);
Result<CronSnapshot> ParseCronSnapshot(std::string_view json, simdjson::dom::parser& parser);
Result<UsersSnapshot> ParseUsersSnapshot(std::string_view json, simdjson::dom::parser& parser);

}  // namespace quorvik::collector

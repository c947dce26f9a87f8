// The five baseline records and their JSON form. A baseline is what one
// collector reported while learning, folded into sets: the detector compares
// every later snapshot with it, `baseline show` prints it and the cloud
// stream sends it, so the JSON text is part of the database format.
//
// Every field is a map and is always written as a JSON object ({} when
// empty, never null). A set is a map from text to true. Object keys are
// written in byte-wise order; listening ports are keyed by their decimal
// text and ordered as text ("22", "443", "80", "8080").
// Plain values; the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "collector/records.h"
#include "util/status.h"

namespace quorvik::baseline {

// A set of texts. Decoded baselines may carry false entries; only a true
// entry counts as a member (`Holds`).
using StringSet = std::map<std::string, bool, std::less<>>;

// True when `set` holds `key` as a true entry.
bool Holds(const StringSet& set, std::string_view key);

struct ProcessBaseline {
  StringSet binary_paths;
  // executable path -> executable paths of the parents it was seen with
  std::map<std::string, StringSet, std::less<>> parent_relationships;
};

struct NetworkBaseline {
  std::map<int64_t, bool> listening_ports;
  // Remote addresses of the connections the host opened.
  StringSet outbound_ips;
  // Client addresses of the connections the host accepted. Baselines
  // learned before connections were told apart have no such key (empty),
  // and their outbound_ips may hold past clients.
  StringSet inbound_ips;
};

struct FilesystemBaseline {
  // path -> SHA-256 text from the latest snapshot that held the path
  std::map<std::string, std::string, std::less<>> files;
  // paths that showed two or more distinct SHA-256 texts while learning
  StringSet volatile_files;
};

struct CronBaseline {
  StringSet entries;  // keys formed by cronEntryKey
};

struct UsersBaseline {
  StringSet accounts;
  std::map<std::string, StringSet, std::less<>> ssh_keys;       // user -> fingerprints
  std::map<std::string, StringSet, std::less<>> login_sources;  // user -> source addresses
};

// The key of one scheduled job: type, "|", schedule, "|", command. User and
// source are not part of it, so the same job in two files is one key. The
// baseline engine and the cron rule must form it the same way.
std::string cronEntryKey(const collector::CronEntry& e);

// Compact JSON text of a record.
std::string ToJson(const ProcessBaseline& b);
std::string ToJson(const NetworkBaseline& b);
std::string ToJson(const FilesystemBaseline& b);
std::string ToJson(const CronBaseline& b);
std::string ToJson(const UsersBaseline& b);

// Decodes stored JSON text into a fresh record: unknown keys ignored,
// missing keys and null left empty, a value of the wrong JSON type (or a
// listening-port key that is not a decimal 64-bit integer) fails with a
// kParse error.
Result<ProcessBaseline> ParseProcessBaseline(std::string_view json);
Result<NetworkBaseline> ParseNetworkBaseline(std::string_view json);
Result<FilesystemBaseline> ParseFilesystemBaseline(std::string_view json);
Result<CronBaseline> ParseCronBaseline(std::string_view json);
Result<UsersBaseline> ParseUsersBaseline(std::string_view json);

}  // namespace quorvik::baseline

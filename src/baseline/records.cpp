#include "baseline/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "util/json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace quorvik::baseline {

namespace {

namespace json = util::json;
using util::JsonWriter;

void writeSet(JsonWriter& w, const StringSet& set) {
  w.BeginObject();
  for (const auto& [k, v] : set) w.Key(k).Bool(v);
  w.EndObject();
}

template <typename Map>
void writeSetMap(JsonWriter& w, const Map& m) {
  w.BeginObject();
  for (const auto& [k, set] : m) {
    w.Key(k);
    writeSet(w, set);
  }
  w.EndObject();
}

Status readSet(json::Element v, std::string_view what, StringSet* out) {
  return json::ForEachField(v, what, [&](std::string_view key, json::Element val) {
    bool b = false;
    Status s = json::ReadBool(val, what, &b);
    if (s.ok()) (*out)[std::string(key)] = b;
    return s;
  });
}

Status readSetMap(json::Element v, std::string_view what,
                  std::map<std::string, StringSet, std::less<>>* out) {
  return json::ForEachField(v, what, [&](std::string_view key, json::Element val) {
    // A repeated key replaces the earlier set as a whole; null leaves an
    // empty set.
    StringSet set;
    Status s = readSet(val, what, &set);
    if (s.ok()) (*out)[std::string(key)] = std::move(set);
    return s;
  });
}

// Decimal text of a 64-bit integer, an optional sign in front.
bool parsePortKey(std::string_view key, int64_t* out) {
  std::string_view d = key;
  if (!d.empty() && d.front() == '+') {
    d.remove_prefix(1);
    if (!d.empty() && d.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), *out);
  return ec == std::errc() && end == d.data() + d.size();
}

// Walks the members of a record's root object; null decodes as an empty
// record, anything but an object fails.
template <typename F>
Status readRecord(std::string_view text, std::string_view what, F&& fn) {
  simdjson::dom::parser parser;
  auto root = json::Parse(parser, text);
  if (!root) return root.error();
  return json::ForEachField(*root, what, fn);
}

}  // namespace

bool Holds(const StringSet& set, std::string_view key) {
  auto it = set.find(key);
  return it != set.end() && it->second;
}

std::string cronEntryKey(const collector::CronEntry& e) {
  std::string key;
  key.reserve(e.type.size() + e.schedule.size() + e.command.size() + 2);
  key.append(e.type).append("|").append(e.schedule).append("|").append(e.command);
  return key;
}

std::string ToJson(const ProcessBaseline& b) {
  JsonWriter w;
  w.BeginObject().Key("binary_paths");
  writeSet(w, b.binary_paths);
  w.Key("parent_relationships");
  writeSetMap(w, b.parent_relationships);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const NetworkBaseline& b) {
  // Port keys are text in JSON and ordered as text, not as numbers.
  std::vector<std::pair<std::string, bool>> ports;
  ports.reserve(b.listening_ports.size());
  for (const auto& [port, v] : b.listening_ports) ports.emplace_back(std::to_string(port), v);
  std::sort(ports.begin(), ports.end());
  JsonWriter w;
  w.BeginObject().Key("listening_ports").BeginObject();
  for (const auto& [k, v] : ports) w.Key(k).Bool(v);
  w.EndObject().Key("outbound_ips");
  writeSet(w, b.outbound_ips);
  w.Key("inbound_ips");
  writeSet(w, b.inbound_ips);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const FilesystemBaseline& b) {
  JsonWriter w;
  w.BeginObject().Key("files").BeginObject();
  for (const auto& [path, sum] : b.files) w.Key(path).String(sum);
  w.EndObject().Key("volatile_files");
  writeSet(w, b.volatile_files);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const CronBaseline& b) {
  JsonWriter w;
  w.BeginObject().Key("entries");
  writeSet(w, b.entries);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const UsersBaseline& b) {
  JsonWriter w;
  w.BeginObject().Key("accounts");
  writeSet(w, b.accounts);
  w.Key("ssh_keys");
  writeSetMap(w, b.ssh_keys);
  w.Key("login_sources");
  writeSetMap(w, b.login_sources);
  w.EndObject();
  return w.Take();
}

Result<ProcessBaseline> ParseProcessBaseline(std::string_view text) {
  ProcessBaseline b;
  Status s = readRecord(text, "ProcessBaseline", [&](std::string_view key, json::Element v) {
    if (key == "binary_paths") {
      b.binary_paths.clear();
      return readSet(v, "ProcessBaseline.binary_paths", &b.binary_paths);
    }
    if (key == "parent_relationships") {
      b.parent_relationships.clear();
      return readSetMap(v, "ProcessBaseline.parent_relationships", &b.parent_relationships);
    }
    return Status();
  });
  if (!s.ok()) return s;
  return b;
}

Result<NetworkBaseline> ParseNetworkBaseline(std::string_view text) {
  NetworkBaseline b;
  Status s = readRecord(text, "NetworkBaseline", [&](std::string_view key, json::Element v) {
    if (key == "listening_ports") {
      b.listening_ports.clear();
      constexpr std::string_view what = "NetworkBaseline.listening_ports";
      return json::ForEachField(v, what, [&](std::string_view k, json::Element val) {
        int64_t port = 0;
        if (!parsePortKey(k, &port)) {
          return Status::Error(ErrorCode::kParse,
                               fmt::format("json: cannot unmarshal key {} into {} of type int64",
                                           util::Quote(k), what));
        }
        bool on = false;
        Status st = json::ReadBool(val, what, &on);
        if (st.ok()) b.listening_ports[port] = on;
        return st;
      });
    }
    if (key == "outbound_ips") {
      b.outbound_ips.clear();
      return readSet(v, "NetworkBaseline.outbound_ips", &b.outbound_ips);
    }
    if (key == "inbound_ips") {
      b.inbound_ips.clear();
      return readSet(v, "NetworkBaseline.inbound_ips", &b.inbound_ips);
    }
    return Status();
  });
  if (!s.ok()) return s;
  return b;
}

Result<FilesystemBaseline> ParseFilesystemBaseline(std::string_view text) {
  FilesystemBaseline b;
  Status s = readRecord(text, "FilesystemBaseline", [&](std::string_view key, json::Element v) {
    if (key == "files") {
      b.files.clear();
      constexpr std::string_view what = "FilesystemBaseline.files";
      return json::ForEachField(v, what, [&](std::string_view k, json::Element val) {
        std::string sum;
        Status st = json::ReadString(val, what, &sum);
        if (st.ok()) b.files[std::string(k)] = std::move(sum);
        return st;
      });
    }
    if (key == "volatile_files") {
      b.volatile_files.clear();
      return readSet(v, "FilesystemBaseline.volatile_files", &b.volatile_files);
    }
    return Status();
  });
  if (!s.ok()) return s;
  return b;
}

Result<CronBaseline> ParseCronBaseline(std::string_view text) {
  CronBaseline b;
  Status s = readRecord(text, "CronBaseline", [&](std::string_view key, json::Element v) {
    if (key == "entries") {
      b.entries.clear();
      return readSet(v, "CronBaseline.entries", &b.entries);
    }
    return Status();
  });
  if (!s.ok()) return s;
  return b;
}

Result<UsersBaseline> ParseUsersBaseline(std::string_view text) {
  UsersBaseline b;
  Status s = readRecord(text, "UsersBaseline", [&](std::string_view key, json::Element v) {
    if (key == "accounts") {
      b.accounts.clear();
      return readSet(v, "UsersBaseline.accounts", &b.accounts);
    }
    if (key == "ssh_keys") {
      b.ssh_keys.clear();
      return readSetMap(v, "UsersBaseline.ssh_keys", &b.ssh_keys);
    }
    if (key == "login_sources") {
      b.login_sources.clear();
      return readSetMap(v, "UsersBaseline.login_sources", &b.login_sources);
    }
    return Status();
  });
  if (!s.ok()) return s;
  return b;
}

}  // namespace quorvik::baseline

#include "baseline/fold.h"

#include <cstring>

#include "util/json_read.h"

namespace quorvik::baseline {

namespace json = util::json;

// ---- process ----

uint32_t ProcessFold::intern(std::string_view path) {
  auto it = ids_.find(path);
  if (it != ids_.end()) return it->second;
  auto* bytes = static_cast<char*>(arena_.allocate(path.size(), 1));
  std::memcpy(bytes, path.data(), path.size());
  std::string_view kept(bytes, path.size());
  auto id = static_cast<uint32_t>(names_.size());
  ids_.emplace(kept, id);
  names_.push_back(kept);
  is_binary_.push_back(false);
  changed_ = true;
  return id;
}

void ProcessFold::add(std::string_view binary_path, std::string_view parent_path) {
  if (binary_path.empty()) return;
  uint32_t b = intern(binary_path);
  if (!is_binary_[b]) {
    is_binary_[b] = true;
    changed_ = true;
  }
  if (parent_path.empty()) return;
  uint32_t p = intern(parent_path);
  if (parents_.insert(static_cast<uint64_t>(b) << 32 | p).second) changed_ = true;
}

void ProcessFold::Seed(const ProcessBaseline& b) {
  for (const auto& [path, on] : b.binary_paths) {
    if (on) is_binary_[intern(path)] = true;
  }
  for (const auto& [binary, parents] : b.parent_relationships) {
    uint32_t id = intern(binary);
    for (const auto& [parent, on] : parents) {
      if (on) parents_.insert(static_cast<uint64_t>(id) << 32 | intern(parent));
    }
  }
  changed_ = false;
}

void ProcessFold::Add(const collector::ProcessSnapshot& s) {
  for (const auto& p : s.processes) add(p.binary_path, p.parent_path);
}

namespace {

// What the process reader does with a member of a process object.
enum class Field { kIgnored, kInt, kString, kBool, kBinaryPath, kParentPath };

Field fieldOf(std::string_view key) {
  switch (key.size()) {
    case 3:
      return key == "pid" ? Field::kInt : Field::kIgnored;
    case 4:
      return key == "ppid" ? Field::kInt : key == "name" ? Field::kString : Field::kIgnored;
    case 6:
      return key == "exited" ? Field::kBool : Field::kIgnored;
    case 7:
      return key == "cmdline" ? Field::kString : Field::kIgnored;
    case 9:
      return key == "rss_bytes" ? Field::kInt : Field::kIgnored;
    case 11:
      return key == "binary_path"   ? Field::kBinaryPath
             : key == "parent_path" ? Field::kParentPath
                                    : Field::kIgnored;
    default:
      return Field::kIgnored;
  }
}

// Reads a string member into `out`; null leaves it unchanged.
bool readString(json::Element v, std::string_view* out) {
  auto t = v.type();
  if (t == simdjson::dom::element_type::NULL_VALUE) return true;
  if (t != simdjson::dom::element_type::STRING) return false;
  return v.get_string().get(*out) == simdjson::SUCCESS;
}

}  // namespace

// The reading rules of the process snapshot reader, without building the
// record or an error text: only whether the row decodes matters here.
bool ProcessFold::collect(json::Element root, std::vector<PathPair>* out) {
  using simdjson::dom::element_type;
  out->clear();
  if (root.is_null()) return true;
  simdjson::dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) return false;
  for (auto member : top) {
    if (member.key != "processes") continue;
    out->clear();  // a repeated key: the last one wins
    if (member.value.is_null()) continue;
    simdjson::dom::array list;
    if (member.value.get_array().get(list) != simdjson::SUCCESS) return false;
    for (json::Element item : list) {
      PathPair paths;
      if (!item.is_null()) {
        simdjson::dom::object obj;
        if (item.get_object().get(obj) != simdjson::SUCCESS) return false;
        for (auto f : obj) {
          bool ok = true;
          switch (fieldOf(f.key)) {
            case Field::kIgnored:
              break;
            case Field::kInt: {
              auto t = f.value.type();
              ok = t == element_type::NULL_VALUE || t == element_type::INT64;
              break;
            }
            case Field::kString: {
              auto t = f.value.type();
              ok = t == element_type::NULL_VALUE || t == element_type::STRING;
              break;
            }
            case Field::kBool: {
              auto t = f.value.type();
              ok = t == element_type::NULL_VALUE || t == element_type::BOOL;
              break;
            }
            case Field::kBinaryPath:
              ok = readString(f.value, &paths.first);
              break;
            case Field::kParentPath:
              ok = readString(f.value, &paths.second);
              break;
          }
          if (!ok) return false;
        }
      }
      out->push_back(paths);
    }
  }
  return true;
}

bool ProcessFold::AddRow(std::string_view text) {
  // Two parsers take turns, so the previous row's document (and the paths
  // pointing into it) stays alive while this row is read.
  Slot& slot = slots_[current_];
  // Parsing needs padding behind the text; copying into a reused buffer
  // avoids a fresh allocation of the row's size for every row.
  slot.padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  slot.padded.assign(text);
  json::Element root;
  if (slot.parser.parse(slot.padded.data(), slot.padded.size(), false).get(root) !=
      simdjson::SUCCESS) {
    return false;
  }
  // Collect the paths of the whole row first and fold them only when every
  // value had its right type: an undecodable row adds nothing.
  if (!collect(root, &slot.paths)) return false;

  // Consecutive snapshots list mostly the same processes in the same order:
  // an entry equal to the previous row's at the same place is already in.
  const std::vector<PathPair>* prev = has_previous_ ? &slots_[1 - current_].paths : nullptr;
  for (size_t i = 0; i < slot.paths.size(); ++i) {
    const PathPair& p = slot.paths[i];
    if (prev != nullptr && i < prev->size() && (*prev)[i] == p) continue;
    add(p.first, p.second);
  }
  has_previous_ = true;
  current_ = 1 - current_;
  return true;
}

void ProcessFold::Trim() {
  for (Slot& slot : slots_) {
    slot.parser = simdjson::dom::parser();
    std::string().swap(slot.padded);
    std::vector<PathPair>().swap(slot.paths);
  }
  has_previous_ = false;
}

ProcessBaseline ProcessFold::Finish() const {
  ProcessBaseline b;
  for (size_t id = 0; id < names_.size(); ++id) {
    if (is_binary_[id]) b.binary_paths.emplace(names_[id], true);
  }
  for (uint64_t pair : parents_) {
    std::string_view binary = names_[pair >> 32];
    std::string_view parent = names_[pair & 0xffffffffu];
    b.parent_relationships[std::string(binary)].emplace(parent, true);
  }
  return b;
}

// ---- network ----

void NetworkFold::addPort(int64_t port) {
  if (b_.listening_ports.emplace(port, true).second) changed_ = true;
}

void NetworkFold::addRemote(std::string_view ip, bool inbound) {
  // A client connecting in is not a destination the host reached out to.
  StringSet& set = inbound ? b_.inbound_ips : b_.outbound_ips;
  if (set.find(ip) != set.end()) return;
  set.emplace(std::string(ip), true);
  changed_ = true;
}

void NetworkFold::Add(const collector::NetworkSnapshot& s) {
  for (const auto& l : s.listening) addPort(l.port);
  for (const auto& o : s.outbound) addRemote(o.remote_ip, o.inbound);
}

namespace {

// Type checks of the snapshot reader's members (json::Read*): null always
// passes and leaves the value as it was.
bool isIntOrNull(json::Element v) {
  auto t = v.type();
  return t == simdjson::dom::element_type::NULL_VALUE || t == simdjson::dom::element_type::INT64;
}

bool isStringOrNull(json::Element v) {
  auto t = v.type();
  return t == simdjson::dom::element_type::NULL_VALUE || t == simdjson::dom::element_type::STRING;
}

bool readInt(json::Element v, int64_t* out) {
  if (v.is_null()) return true;
  if (v.type() != simdjson::dom::element_type::INT64) return false;
  return v.get_int64().get(*out) == simdjson::SUCCESS;
}

bool readBool(json::Element v, bool* out) {
  if (v.is_null()) return true;
  return v.get_bool().get(*out) == simdjson::SUCCESS;
}

// Calls item(element) for each element of a list member: null is an empty
// list, anything but an array fails.
template <typename F>
bool eachItem(json::Element v, F&& item) {
  if (v.is_null()) return true;
  simdjson::dom::array list;
  if (v.get_array().get(list) != simdjson::SUCCESS) return false;
  for (json::Element e : list) {
    if (!item(e)) return false;
  }
  return true;
}

// Calls field(key, value) for each member of an element object: null has
// none, anything but an object fails.
template <typename F>
bool eachField(json::Element v, F&& field) {
  if (v.is_null()) return true;
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto f : obj) {
    if (!field(f.key, f.value)) return false;
  }
  return true;
}

}  // namespace

bool NetworkFold::AddRow(std::string_view text) {
  json::Element root;
  if (parser_.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return false;
  // The whole row is read first and folded only when every value had its
  // right type: an undecodable row adds nothing.
  ports_.clear();
  remotes_.clear();
  bool ok = eachField(root, [&](std::string_view key, json::Element v) {
    if (key == "listening") {
      ports_.clear();  // a repeated key: the last one wins
      return eachItem(v, [&](json::Element item) {
        int64_t port = 0;
        bool good = eachField(item, [&](std::string_view k, json::Element e) {
          if (k == "port") return readInt(e, &port);
          if (k == "pid") return isIntOrNull(e);
          if (k == "address" || k == "process" || k == "protocol") return isStringOrNull(e);
          return true;
        });
        ports_.push_back(port);
        return good;
      });
    }
    if (key == "outbound") {
      remotes_.clear();
      return eachItem(v, [&](json::Element item) {
        Remote r;
        bool good = eachField(item, [&](std::string_view k, json::Element e) {
          if (k == "remote_ip") {
            if (e.is_null()) return true;
            return e.get_string().get(r.ip) == simdjson::SUCCESS;
          }
          if (k == "inbound") return readBool(e, &r.inbound);
          if (k == "local_port" || k == "remote_port" || k == "pid") return isIntOrNull(e);
          if (k == "process") return isStringOrNull(e);
          return true;
        });
        remotes_.push_back(r);
        return good;
      });
    }
    return true;
  });
  if (!ok) return false;
  for (int64_t port : ports_) addPort(port);
  for (const Remote& r : remotes_) addRemote(r.ip, r.inbound);
  return true;
}

void NetworkFold::Trim() {
  parser_ = simdjson::dom::parser();
  std::vector<int64_t>().swap(ports_);
  std::vector<Remote>().swap(remotes_);
}

// ---- filesystem ----

void FilesystemFold::Add(const collector::FilesystemSnapshot& s) {
  for (const auto& f : s.files) {
    auto it = files_.find(std::string_view(f.path));
    if (it == files_.end()) {
      files_.emplace(f.path, Seen{f.sha256, f.sha256, false});
      changed_ = true;
      continue;
    }
    Seen& seen = it->second;
    if (seen.latest != f.sha256) {
      seen.latest = f.sha256;
      changed_ = true;
    }
    if (seen.first != f.sha256) seen.is_volatile = true;
  }
}

void FilesystemFold::Seed(const FilesystemBaseline& b) {
  files_.clear();
  for (const auto& [path, sum] : b.files) {
    files_.emplace(path, Seen{sum, sum, Holds(b.volatile_files, path)});
  }
  changed_ = false;
}

FilesystemBaseline FilesystemFold::Finish() const {
  FilesystemBaseline b;
  for (const auto& [path, seen] : files_) {
    b.files.emplace(path, seen.latest);
    if (seen.is_volatile) b.volatile_files.emplace(path, true);
  }
  return b;
}

// ---- cron ----

void CronFold::Add(const collector::CronSnapshot& s) {
  for (const auto& e : s.entries) {
    if (b_.entries.insert_or_assign(cronEntryKey(e), true).second) changed_ = true;
  }
}

// ---- users ----

namespace {

// Both return whether the record changed.
bool addTo(StringSet* set, std::string_view value) {
  auto it = set->find(value);
  if (it == set->end()) {
    set->emplace(std::string(value), true);
    return true;
  }
  if (it->second) return false;
  it->second = true;
  return true;
}

StringSet& setOf(std::map<std::string, StringSet, std::less<>>* m, std::string_view user,
                 bool* changed) {
  auto it = m->find(user);
  if (it != m->end()) return it->second;
  *changed = true;
  return m->emplace(std::string(user), StringSet()).first->second;
}

}  // namespace

void UsersFold::Add(const collector::UsersSnapshot& s) {
  for (const auto& a : s.accounts) changed_ |= addTo(&b_.accounts, a.username);
  for (const auto& [user, keys] : s.ssh_keys) {
    // A user listed with no keys still gets an (empty) set.
    StringSet& set = setOf(&b_.ssh_keys, user, &changed_);
    for (const auto& k : keys) changed_ |= addTo(&set, k.fingerprint);
  }
  for (const auto& l : s.logins) {
    changed_ |= addTo(&setOf(&b_.login_sources, l.username, &changed_), l.source_ip);
  }
}

}  // namespace quorvik::baseline

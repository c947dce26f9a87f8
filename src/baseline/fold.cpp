#include "baseline/fold.h"

#include <cstring>

#include "collector/records_schema.h"
#include "util/json_read.h"

namespace quorvik::baseline {

namespace json = util::json;
namespace schema = collector::schema;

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

// The reading rules of the process snapshot reader, without building the
// record or an error text: only whether the row decodes matters here. Every
// field of the schema is type-checked as the reader checks it; of a process
// only the two paths are kept.
bool ProcessFold::collect(json::Element root, std::vector<PathPair>* out) {
  using collector::ProcessInfo;
  using collector::ProcessSnapshot;
  out->clear();
  return schema::ScanRecord<ProcessSnapshot>(root, [&](auto field, json::Element v) {
    using F = decltype(field);
    if constexpr (F::Is(&ProcessSnapshot::processes)) {
      out->clear();  // a repeated key: the last one wins
      return schema::ScanList(v, [&](json::Element item) {
        PathPair paths;
        bool ok = schema::ScanRecord<ProcessInfo>(item, [&](auto f, json::Element e) {
          using G = decltype(f);
          if constexpr (G::Is(&ProcessInfo::binary_path)) {
            return G::Peek(e, &paths.first);
          } else if constexpr (G::Is(&ProcessInfo::parent_path)) {
            return G::Peek(e, &paths.second);
          } else {
            return G::Accepts(e);
          }
        });
        out->push_back(paths);
        return ok;
      });
    } else {
      return F::Accepts(v);
    }
  });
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

bool NetworkFold::AddRow(std::string_view text) {
  using collector::ListeningPort;
  using collector::NetworkSnapshot;
  using collector::OutboundConnection;
  json::Element root;
  if (parser_.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return false;
  // The whole row is read first and folded only when every value had its
  // right type: an undecodable row adds nothing. Every field of the schema
  // is type-checked as the snapshot reader checks it; only the ports and
  // the remote addresses are kept.
  ports_.clear();
  remotes_.clear();
  bool ok = schema::ScanRecord<NetworkSnapshot>(root, [&](auto field, json::Element v) {
    using F = decltype(field);
    if constexpr (F::Is(&NetworkSnapshot::listening)) {
      ports_.clear();  // a repeated key: the last one wins
      return schema::ScanList(v, [&](json::Element item) {
        int64_t port = 0;
        bool good = schema::ScanRecord<ListeningPort>(item, [&](auto f, json::Element e) {
          using G = decltype(f);
          if constexpr (G::Is(&ListeningPort::port)) {
            return G::Peek(e, &port);
          } else {
            return G::Accepts(e);
          }
        });
        ports_.push_back(port);
        return good;
      });
    } else if constexpr (F::Is(&NetworkSnapshot::outbound)) {
      remotes_.clear();
      return schema::ScanList(v, [&](json::Element item) {
        Remote r;
        bool good = schema::ScanRecord<OutboundConnection>(item, [&](auto f, json::Element e) {
          using G = decltype(f);
          if constexpr (G::Is(&OutboundConnection::remote_ip)) {
            return G::Peek(e, &r.ip);
          } else if constexpr (G::Is(&OutboundConnection::inbound)) {
            return G::Peek(e, &r.inbound);
          } else {
            return G::Accepts(e);
          }
        });
        remotes_.push_back(r);
        return good;
      });
    } else {
      return F::Accepts(v);
    }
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

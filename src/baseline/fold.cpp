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
  return id;
}

void ProcessFold::add(std::string_view binary_path, std::string_view parent_path) {
  if (binary_path.empty()) return;
  uint32_t b = intern(binary_path);
  is_binary_[b] = true;
  if (parent_path.empty()) return;
  uint32_t p = intern(parent_path);
  parents_.insert(static_cast<uint64_t>(b) << 32 | p);
}

void ProcessFold::Add(const collector::ProcessSnapshot& s) {
  for (const auto& p : s.processes) add(p.binary_path, p.parent_path);
}

bool ProcessFold::AddRow(std::string_view text) {
  // Parsing needs padding behind the text; copying into one reused buffer
  // avoids a fresh allocation of the row's size for every row.
  padded_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded_.assign(text);
  json::Element root;
  if (parser_.parse(padded_.data(), padded_.size(), false).get(root) != simdjson::SUCCESS) {
    return false;
  }
  // Collect the paths of the whole row first and fold them only when every
  // value had its right type: an undecodable row adds nothing.
  scratch_.clear();
  Status s =
      json::ForEachField(root, "ProcessSnapshot", [&](std::string_view key, json::Element v) {
        if (key != "processes") return Status();
        scratch_.clear();  // a repeated key: the last one wins
        return json::ForEachItem(v, "ProcessSnapshot.processes", [&](json::Element item) {
          std::string_view binary_path, parent_path;
          Status st =
              json::ForEachField(item, "ProcessInfo", [&](std::string_view k, json::Element f) {
                std::string_view* target = nullptr;
                if (k == "binary_path") {
                  target = &binary_path;
                } else if (k == "parent_path") {
                  target = &parent_path;
                } else if (k == "pid" || k == "ppid" || k == "rss_bytes") {
                  if (f.is_null() || f.type() == simdjson::dom::element_type::INT64)
                    return Status();
                  return json::TypeError(f, "ProcessInfo." + std::string(k), "int64");
                } else if (k == "name" || k == "cmdline") {
                  if (f.is_null() || f.is_string()) return Status();
                  return json::TypeError(f, "ProcessInfo." + std::string(k), "string");
                } else {
                  return Status();
                }
                if (f.is_null()) return Status();
                if (f.get_string().get(*target) != simdjson::SUCCESS) {
                  return json::TypeError(f, "ProcessInfo." + std::string(k), "string");
                }
                return Status();
              });
          if (st.ok()) scratch_.emplace_back(binary_path, parent_path);
          return st;
        });
      });
  if (!s.ok()) return false;
  for (const auto& [binary_path, parent_path] : scratch_) add(binary_path, parent_path);
  return true;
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

void NetworkFold::Add(const collector::NetworkSnapshot& s) {
  for (const auto& l : s.listening) ports_.insert(l.port);
  for (const auto& o : s.outbound) {
    if (ips_.find(std::string_view(o.remote_ip)) == ips_.end()) ips_.insert(o.remote_ip);
  }
}

NetworkBaseline NetworkFold::Finish() const {
  NetworkBaseline b;
  for (int64_t port : ports_) b.listening_ports.emplace(port, true);
  for (const auto& ip : ips_) b.outbound_ips.emplace(ip, true);
  return b;
}

// ---- filesystem ----

void FilesystemFold::Add(const collector::FilesystemSnapshot& s) {
  for (const auto& f : s.files) {
    auto it = files_.find(std::string_view(f.path));
    if (it == files_.end()) {
      files_.emplace(f.path, Seen{f.sha256, f.sha256, false});
      continue;
    }
    Seen& seen = it->second;
    if (seen.latest != f.sha256) seen.latest = f.sha256;
    if (seen.first != f.sha256) seen.is_volatile = true;
  }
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
  for (const auto& e : s.entries) b_.entries.insert_or_assign(cronEntryKey(e), true);
}

// ---- users ----

namespace {

void addTo(StringSet* set, std::string_view value) {
  auto it = set->find(value);
  if (it == set->end()) {
    set->emplace(std::string(value), true);
  } else {
    it->second = true;
  }
}

StringSet& setOf(std::map<std::string, StringSet, std::less<>>* m, std::string_view user) {
  auto it = m->find(user);
  if (it != m->end()) return it->second;
  return m->emplace(std::string(user), StringSet()).first->second;
}

}  // namespace

void UsersFold::Add(const collector::UsersSnapshot& s) {
  for (const auto& a : s.accounts) addTo(&b_.accounts, a.username);
  for (const auto& [user, keys] : s.ssh_keys) {
    // A user listed with no keys still gets an (empty) set.
    StringSet& set = setOf(&b_.ssh_keys, user);
    for (const auto& k : keys) addTo(&set, k.fingerprint);
  }
  for (const auto& l : s.logins) addTo(&setOf(&b_.login_sources, l.username), l.source_ip);
}

}  // namespace quorvik::baseline

#include "collector/records.h"

#include <type_traits>

#include "util/json.h"
#include "util/json_read.h"

namespace quorvik::collector {

namespace {

using util::JsonWriter;
namespace json = util::json;

// A list with no elements is written as null: collectors never make an
// empty list, and readers treat null and [] alike.
template <typename T, typename F>
void writeList(JsonWriter& w, std::string_view key, const std::vector<T>& items, F&& item) {
  w.Key(key);
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& v : items) item(w, v);
  w.EndArray();
}

void writeProcess(JsonWriter& w, const ProcessInfo& p) {
  w.BeginObject();
  w.Key("pid").Int(p.pid);
  w.Key("binary_path").String(p.binary_path);
  w.Key("name").String(p.name);
  w.Key("cmdline").String(p.cmdline);
  w.Key("ppid").Int(p.ppid);
  if (!p.parent_path.empty()) w.Key("parent_path").String(p.parent_path);
  w.Key("rss_bytes").Int(p.rss_bytes);
  if (p.exited) w.Key("exited").Bool(true);
  w.EndObject();
}

void writeListening(JsonWriter& w, const ListeningPort& l) {
  w.BeginObject();
  w.Key("port").Int(l.port);
  w.Key("address").String(l.address);
  if (l.pid != 0) w.Key("pid").Int(l.pid);
  if (!l.process.empty()) w.Key("process").String(l.process);
  w.Key("protocol").String(l.protocol);
  w.EndObject();
}

void writeOutbound(JsonWriter& w, const OutboundConnection& o) {
  w.BeginObject();
  w.Key("local_port").Int(o.local_port);
  w.Key("remote_ip").String(o.remote_ip);
  w.Key("remote_port").Int(o.remote_port);
  if (o.pid != 0) w.Key("pid").Int(o.pid);
  if (!o.process.empty()) w.Key("process").String(o.process);
  if (o.inbound) w.Key("inbound").Bool(true);
  w.EndObject();
}

void writeFile(JsonWriter& w, const FileChecksum& f) {
  w.BeginObject();
  w.Key("path").String(f.path);
  w.Key("sha256").String(f.sha256);
  w.Key("mod_time").Time(f.mod_time);
  w.Key("size").Int(f.size);
  w.EndObject();
}

void writeCron(JsonWriter& w, const CronEntry& e) {
  w.BeginObject();
  w.Key("type").String(e.type);
  w.Key("schedule").String(e.schedule);
  w.Key("command").String(e.command);
  if (!e.user.empty()) w.Key("user").String(e.user);
  w.Key("source").String(e.source);
  w.EndObject();
}

void writeAccount(JsonWriter& w, const UserAccount& a) {
  w.BeginObject();
  w.Key("username").String(a.username);
  w.Key("uid").Int(a.uid);
  w.Key("gid").Int(a.gid);
  w.Key("home").String(a.home);
  w.Key("shell").String(a.shell);
  w.EndObject();
}

void writeKey(JsonWriter& w, const SSHKey& k) {
  w.BeginObject();
  w.Key("fingerprint").String(k.fingerprint);
  w.Key("type").String(k.type);
  if (!k.comment.empty()) w.Key("comment").String(k.comment);
  w.EndObject();
}

void writeLogin(JsonWriter& w, const LoginEntry& l) {
  w.BeginObject();
  w.Key("username").String(l.username);
  w.Key("source_ip").String(l.source_ip);
  w.EndObject();
}

// Reads a list member: the list is replaced (a repeated key wins over the
// earlier one, null clears it), and each element is read by `item` into a
// fresh record.
template <typename T, typename F>
Status readList(json::Element v, std::string_view what, std::vector<T>* out, F&& item) {
  out->clear();
  return json::ForEachItem(v, what, [&](json::Element e) {
    T rec;
    Status s = item(e, &rec);
    if (!s.ok()) return s;
    out->push_back(std::move(rec));
    return Status();
  });
}

Status readProcess(json::Element v, ProcessInfo* p) {
  return json::ForEachField(v, "ProcessInfo", [&](std::string_view k, json::Element e) {
    if (k == "pid") return json::ReadInt(e, "ProcessInfo.pid", &p->pid);
    if (k == "binary_path") return json::ReadString(e, "ProcessInfo.binary_path", &p->binary_path);
    if (k == "name") return json::ReadString(e, "ProcessInfo.name", &p->name);
    if (k == "cmdline") return json::ReadString(e, "ProcessInfo.cmdline", &p->cmdline);
    if (k == "ppid") return json::ReadInt(e, "ProcessInfo.ppid", &p->ppid);
    if (k == "parent_path") return json::ReadString(e, "ProcessInfo.parent_path", &p->parent_path);
    if (k == "rss_bytes") return json::ReadInt(e, "ProcessInfo.rss_bytes", &p->rss_bytes);
    if (k == "exited") return json::ReadBool(e, "ProcessInfo.exited", &p->exited);
    return Status();
  });
}

Status readListening(json::Element v, ListeningPort* l) {
  return json::ForEachField(v, "ListeningPort", [&](std::string_view k, json::Element e) {
    if (k == "port") return json::ReadInt(e, "ListeningPort.port", &l->port);
    if (k == "address") return json::ReadString(e, "ListeningPort.address", &l->address);
    if (k == "pid") return json::ReadInt(e, "ListeningPort.pid", &l->pid);
    if (k == "process") return json::ReadString(e, "ListeningPort.process", &l->process);
    if (k == "protocol") return json::ReadString(e, "ListeningPort.protocol", &l->protocol);
    return Status();
  });
}

Status readOutbound(json::Element v, OutboundConnection* o) {
  return json::ForEachField(v, "OutboundConnection", [&](std::string_view k, json::Element e) {
    if (k == "local_port") return json::ReadInt(e, "OutboundConnection.local_port", &o->local_port);
    if (k == "remote_ip") return json::ReadString(e, "OutboundConnection.remote_ip", &o->remote_ip);
    if (k == "remote_port") {
      return json::ReadInt(e, "OutboundConnection.remote_port", &o->remote_port);
    }
    if (k == "pid") return json::ReadInt(e, "OutboundConnection.pid", &o->pid);
    if (k == "process") return json::ReadString(e, "OutboundConnection.process", &o->process);
    if (k == "inbound") return json::ReadBool(e, "OutboundConnection.inbound", &o->inbound);
    return Status();
  });
}

Status readFile(json::Element v, FileChecksum* f) {
  return json::ForEachField(v, "FileChecksum", [&](std::string_view k, json::Element e) {
    if (k == "path") return json::ReadString(e, "FileChecksum.path", &f->path);
    if (k == "sha256") return json::ReadString(e, "FileChecksum.sha256", &f->sha256);
    if (k == "mod_time") return json::ReadTime(e, "FileChecksum.mod_time", &f->mod_time);
    if (k == "size") return json::ReadInt(e, "FileChecksum.size", &f->size);
    return Status();
  });
}

Status readCron(json::Element v, CronEntry* c) {
  return json::ForEachField(v, "CronEntry", [&](std::string_view k, json::Element e) {
    if (k == "type") return json::ReadString(e, "CronEntry.type", &c->type);
    if (k == "schedule") return json::ReadString(e, "CronEntry.schedule", &c->schedule);
    if (k == "command") return json::ReadString(e, "CronEntry.command", &c->command);
    if (k == "user") return json::ReadString(e, "CronEntry.user", &c->user);
    if (k == "source") return json::ReadString(e, "CronEntry.source", &c->source);
    return Status();
  });
}

Status readAccount(json::Element v, UserAccount* a) {
  return json::ForEachField(v, "UserAccount", [&](std::string_view k, json::Element e) {
    if (k == "username") return json::ReadString(e, "UserAccount.username", &a->username);
    if (k == "uid") return json::ReadInt(e, "UserAccount.uid", &a->uid);
    if (k == "gid") return json::ReadInt(e, "UserAccount.gid", &a->gid);
    if (k == "home") return json::ReadString(e, "UserAccount.home", &a->home);
    if (k == "shell") return json::ReadString(e, "UserAccount.shell", &a->shell);
    return Status();
  });
}

Status readKey(json::Element v, SSHKey* s) {
  return json::ForEachField(v, "SSHKey", [&](std::string_view k, json::Element e) {
    if (k == "fingerprint") return json::ReadString(e, "SSHKey.fingerprint", &s->fingerprint);
    if (k == "type") return json::ReadString(e, "SSHKey.type", &s->type);
    if (k == "comment") return json::ReadString(e, "SSHKey.comment", &s->comment);
    return Status();
  });
}

Status readLogin(json::Element v, LoginEntry* l) {
  return json::ForEachField(v, "LoginEntry", [&](std::string_view k, json::Element e) {
    if (k == "username") return json::ReadString(e, "LoginEntry.username", &l->username);
    if (k == "source_ip") return json::ReadString(e, "LoginEntry.source_ip", &l->source_ip);
    return Status();
  });
}

// Parses `text` and hands its top-level members to `field`. A top-level
// null decodes as an empty record.
template <typename Rec, typename F>
Result<Rec> parseTop(std::string_view text, std::string_view what, F&& field) {
  simdjson::dom::parser parser;
  auto root = json::Parse(parser, text);
  if (!root) return root.error();
  Rec rec;
  Status s = json::ForEachField(
      *root, what, [&](std::string_view k, json::Element e) { return field(k, e, &rec); });
  if (!s.ok()) return s;
  return rec;
}

}  // namespace

std::string ToJson(const ProcessSnapshot& s) {
  JsonWriter w;
  w.BeginObject();
  writeList(w, "processes", s.processes, writeProcess);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const NetworkSnapshot& s) {
  JsonWriter w;
  w.BeginObject();
  writeList(w, "listening", s.listening, writeListening);
  writeList(w, "outbound", s.outbound, writeOutbound);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const FilesystemSnapshot& s) {
  JsonWriter w;
  w.BeginObject();
  writeList(w, "files", s.files, writeFile);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const CronSnapshot& s) {
  JsonWriter w;
  w.BeginObject();
  writeList(w, "entries", s.entries, writeCron);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const UsersSnapshot& s) {
  JsonWriter w;
  w.BeginObject();
  writeList(w, "accounts", s.accounts, writeAccount);
  // std::map iterates its keys in byte-wise order, which is the order the
  // stored form requires.
  w.Key("ssh_keys").BeginObject();
  for (const auto& [user, keys] : s.ssh_keys) writeList(w, user, keys, writeKey);
  w.EndObject();
  writeList(w, "logins", s.logins, writeLogin);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const SnapshotRecord& s) {
  return std::visit([](const auto& rec) { return ToJson(rec); }, s);
}

Result<ProcessSnapshot> ParseProcessSnapshot(std::string_view text) {
  return parseTop<ProcessSnapshot>(
      text, "ProcessSnapshot", [](std::string_view k, json::Element e, ProcessSnapshot* rec) {
        if (k == "processes") {
          return readList(e, "ProcessSnapshot.processes", &rec->processes, readProcess);
        }
        return Status();
      });
}

Result<NetworkSnapshot> ParseNetworkSnapshot(std::string_view text) {
  return parseTop<NetworkSnapshot>(
      text, "NetworkSnapshot", [](std::string_view k, json::Element e, NetworkSnapshot* rec) {
        if (k == "listening") {
          return readList(e, "NetworkSnapshot.listening", &rec->listening, readListening);
        }
        if (k == "outbound") {
          return readList(e, "NetworkSnapshot.outbound", &rec->outbound, readOutbound);
        }
        return Status();
      });
}

Result<FilesystemSnapshot> ParseFilesystemSnapshot(std::string_view text) {
  return parseTop<FilesystemSnapshot>(
      text, "FilesystemSnapshot", [](std::string_view k, json::Element e, FilesystemSnapshot* rec) {
        if (k == "files") return readList(e, "FilesystemSnapshot.files", &rec->files, readFile);
        return Status();
      });
}

Result<CronSnapshot> ParseCronSnapshot(std::string_view text) {
  return parseTop<CronSnapshot>(
      text, "CronSnapshot", [](std::string_view k, json::Element e, CronSnapshot* rec) {
        if (k == "entries") return readList(e, "CronSnapshot.entries", &rec->entries, readCron);
        return Status();
      });
}

Result<UsersSnapshot> ParseUsersSnapshot(std::string_view text) {
  return parseTop<UsersSnapshot>(
      text, "UsersSnapshot", [](std::string_view k, json::Element e, UsersSnapshot* rec) {
        if (k == "accounts") {
          return readList(e, "UsersSnapshot.accounts", &rec->accounts, readAccount);
        }
        if (k == "ssh_keys") {
          rec->ssh_keys.clear();
          return json::ForEachField(e, "UsersSnapshot.ssh_keys",
                                    [&](std::string_view user, json::Element keys) {
                                      return readList(keys, "UsersSnapshot.ssh_keys",
                                                      &rec->ssh_keys[std::string(user)], readKey);
                                    });
        }
        if (k == "logins") return readList(e, "UsersSnapshot.logins", &rec->logins, readLogin);
        return Status();
      });
}

}  // namespace quorvik::collector

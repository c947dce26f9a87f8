// Decoding config.yaml over a base record. Keys match exactly; unknown keys
// are ignored; a key with no value keeps the base value (a list becomes
// empty); a value of the wrong kind, a number where a duration is wanted
// and a repeated key are errors naming the line.
#include <map>
#include <string>

#include "config/config.h"
#include "config/yaml.h"
#include "util/duration.h"
#include "util/text.h"

namespace quorvik::config {

namespace {

using Kind = YamlNode::Kind;

const char* kindName(const YamlNode& n) {
  switch (n.kind) {
    case Kind::kMap:
      return "a mapping";
    case Kind::kSeq:
      return "a list";
    case Kind::kScalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

Status fail(int line, const std::string& what) {
  return Status::Error(ErrorCode::kParse, "yaml: line " + std::to_string(line) + ": " + what);
}

std::string forKey(std::string_view key) { return " for " + util::Quote(key); }

// A field's value and the line of its key (a missing value has no line of
// its own worth reporting).
struct Field {
  std::string_view key;
  int key_line;
  const YamlNode& value;
  int line() const { return value.kind == Kind::kNull ? key_line : value.line; }
};

// Calls f for each pair with a scalar key, in document order. A key seen
// twice in the same mapping is an error.
template <typename F>
Status forEachField(const YamlNode& map, F f) {
  std::map<std::string, int> seen;
  for (const auto& [k, v] : map.pairs) {
    if (k.kind != Kind::kScalar) continue;
    auto [it, fresh] = seen.emplace(k.text, k.line);
    if (!fresh) {
      return fail(k.line, "mapping key " + util::Quote(k.text) + " already defined at line " +
                              std::to_string(it->second));
    }
    Status s = f(Field{k.text, k.line, v});
    if (!s.ok()) return s;
  }
  return Status();
}

Status decodeText(const Field& f, std::string* out) {
  if (f.value.kind == Kind::kNull) return Status();
  if (f.value.kind != Kind::kScalar) {
    return fail(f.line(),
                std::string("cannot use ") + kindName(f.value) + " as a text" + forKey(f.key));
  }
  *out = f.value.text;
  return Status();
}

Status decodeBool(const Field& f, bool* out) {
  const YamlNode& v = f.value;
  if (v.kind == Kind::kNull) return Status();
  // A quoted word is text, not a boolean, just as a quoted 0 is text.
  if (v.kind == Kind::kScalar && v.plain && ParseYamlBool(v.text, out)) return Status();
  if (v.kind != Kind::kScalar) {
    return fail(f.line(),
                std::string("cannot use ") + kindName(v) + " as a boolean" + forKey(f.key));
  }
  return fail(f.line(), "cannot use " + util::Quote(v.text) + " as a boolean" + forKey(f.key));
}

Status decodeDuration(const Field& f, util::Duration* out) {
  const YamlNode& v = f.value;
  if (v.kind == Kind::kNull) return Status();
  if (v.kind != Kind::kScalar) {
    return fail(f.line(),
                std::string("cannot use ") + kindName(v) + " as a duration" + forKey(f.key));
  }
  if (v.tagged_number || (v.plain && IsYamlNumber(v.text))) {
    return fail(f.line(), "cannot use the number " + util::Quote(v.text) + " as a duration" +
                              forKey(f.key) + " (give a unit, as in 60s or 1m)");
  }
  Result<util::Duration> d = util::ParseDuration(v.text);
  if (!d) return fail(f.line(), "invalid duration" + forKey(f.key) + ": " + d.error().message());
  *out = *d;
  return Status();
}

Status decodeList(const Field& f, std::vector<std::string>* out) {
  const YamlNode& v = f.value;
  if (v.kind == Kind::kNull) {
    out->clear();
    return Status();
  }
  if (v.kind != Kind::kSeq) {
    return fail(f.line(), std::string("cannot use ") + kindName(v) + " as a list" + forKey(f.key));
  }
  std::vector<std::string> items;
  for (const YamlNode& item : v.items) {
    if (item.kind == Kind::kNull) {
      items.emplace_back();
    } else if (item.kind == Kind::kScalar) {
      items.push_back(item.text);
    } else {
      return fail(item.line,
                  std::string("cannot use ") + kindName(item) + " as a list entry" + forKey(f.key));
    }
  }
  *out = std::move(items);
  return Status();
}

// The log form: "text" or "json"; no value keeps the base.
Status decodeLogFormat(const Field& f, std::string* out) {
  std::string v;
  if (Status s = decodeText(f, &v); !s.ok()) return s;
  if (f.value.kind == Kind::kNull) return Status();
  if (v != "text" && v != "json") {
    return fail(f.line(),
                "invalid log format " + util::Quote(v) + forKey(f.key) + " (want text or json)");
  }
  *out = v;
  return Status();
}

// A nested record: no value keeps the base, anything but a mapping fails.
template <typename F>
Status decodeRecord(const Field& f, F fields) {
  if (f.value.kind == Kind::kNull) return Status();
  if (f.value.kind != Kind::kMap) {
    return fail(f.line(),
                std::string("cannot use ") + kindName(f.value) + " as a mapping" + forKey(f.key));
  }
  return forEachField(f.value, fields);
}

Status decodeCloud(const Field& outer, CloudConfig* c) {
  return decodeRecord(outer, [c](const Field& f) {
    if (f.key == "api_url") return decodeText(f, &c->APIURL);
    if (f.key == "receiver_url") return decodeText(f, &c->ReceiverURL);
    return Status();
  });
}

Status decodeTop(const Field& f, Config* c) {
  if (f.key == "kavrin_config_dir") return decodeText(f, &c->KavrinConfigDir);
  if (f.key == "scan_interval") return decodeDuration(f, &c->ScanInterval);
  if (f.key == "learning_duration") return decodeDuration(f, &c->LearningDuration);
  if (f.key == "collectors") {
    CollectorsConfig* k = &c->Collectors;
    return decodeRecord(f, [k](const Field& g) {
      if (g.key == "processes") return decodeBool(g, &k->Processes);
      if (g.key == "network") return decodeBool(g, &k->Network);
      if (g.key == "filesystem") return decodeBool(g, &k->Filesystem);
      if (g.key == "cron") return decodeBool(g, &k->Cron);
      if (g.key == "users") return decodeBool(g, &k->Users);
      // Another name is a later collector's switch; anything that is not
      // one is left alone, as every unknown key is.
      bool on = false;
      if (IsCollectorSwitchName(g.key) && g.value.kind == Kind::kScalar && g.value.plain &&
          ParseYamlBool(g.value.text, &on)) {
        k->Others[std::string(g.key)] = on;
      }
      return Status();
    });
  }
  if (f.key == "filesystem") {
    FilesystemConfig* fs = &c->Filesystem;
    return decodeRecord(f, [fs](const Field& g) {
      if (g.key == "watch_paths") return decodeList(g, &fs->WatchPaths);
      if (g.key == "accept_package_changes") return decodeBool(g, &fs->AcceptPackageChanges);
      if (g.key == "report_new_files") return decodeBool(g, &fs->ReportNewFiles);
      return Status();
    });
  }
  if (f.key == "network") {
    NetworkConfig* n = &c->Network;
    return decodeRecord(f, [n](const Field& g) {
      if (g.key == "report_inbound_sources") return decodeBool(g, &n->ReportInboundSources);
      return Status();
    });
  }
  if (f.key == "cloud") return decodeCloud(f, &c->Cloud);
  if (f.key == "storage") {
    StorageConfig* st = &c->Storage;
    return decodeRecord(f, [st](const Field& g) {
      if (g.key == "keep_all_snapshots_for") {
        util::Duration d = st->KeepAllSnapshotsFor;
        if (Status s = decodeDuration(g, &d); !s.ok()) return s;
        if (d < 0) return fail(g.line(), "keep_all_snapshots_for must not be negative");
        st->KeepAllSnapshotsFor = d;
      }
      return Status();
    });
  }
  if (f.key == "logging") {
    LoggingConfig* l = &c->Logging;
    return decodeRecord(f, [l](const Field& g) {
      if (g.key == "level") return decodeText(g, &l->Level);
      if (g.key == "file") return decodeText(g, &l->File);
      if (g.key == "format") return decodeLogFormat(g, &l->Format);
      return Status();
    });
  }
  if (f.key == "metrics") {
    MetricsConfig* m = &c->Metrics;
    return decodeRecord(f, [m](const Field& g) {
      if (g.key == "textfile_dir") return decodeText(g, &m->TextfileDir);
      return Status();
    });
  }
  return Status();
}

// Parses `text` and hands its top-level fields to `each`. An empty or
// comment-only document has none.
template <typename F>
Status decodeDocument(std::string_view text, F each) {
  Result<YamlNode> root = ParseYaml(text);
  if (!root) return root.error();
  if (root->kind == Kind::kNull) return Status();
  if (root->kind != Kind::kMap) {
    return fail(root->line,
                std::string("cannot use ") + kindName(*root) + " as the top-level mapping");
  }
  return forEachField(*root, each);
}

}  // namespace

Result<Config> DecodeConfig(std::string_view text, Config base) {
  Status s = decodeDocument(text, [&base](const Field& f) { return decodeTop(f, &base); });
  if (!s.ok()) return s;
  return base;
}

Result<KavrinConfig> DecodeKavrinConfig(std::string_view text) {
  KavrinConfig k;
  Status s = decodeDocument(text, [&k](const Field& f) {
    if (f.key == "cloud") return decodeCloud(f, &k.Cloud);
    return Status();
  });
  if (!s.ok()) return s;
  return k;
}

}  // namespace quorvik::config

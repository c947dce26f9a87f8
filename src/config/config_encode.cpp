// Writing config.yaml. The layout is fixed (block style, 4-space indent,
// list entries 4 deeper than their key, [] for an empty list), and each
// text is written plain only when it reads back as the same text.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/yaml.h"
#include "util/duration.h"
#include "util/text.h"

namespace quorvik::config {

namespace {

std::string doubleQuoted(std::string_view t) {
  std::string out = "\"";
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::string_view rest = t.substr(i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (rest.substr(0, 2) == "\xc2\x85") {
      // Not "\N": the YAML reader turns that into a lone byte, not U+0085.
      out += "\\u0085";
      i += 1;
    } else if (rest.substr(0, 3) == "\xe2\x80\xa8") {
      out += "\\L";
      i += 2;
    } else if (rest.substr(0, 3) == "\xe2\x80\xa9") {
      out += "\\P";
      i += 2;
    } else if (rest.substr(0, 3) == "\xef\xbb\xbf") {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view t) {
  std::string out = "'";
  for (char c : t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string EncodeYamlScalar(std::string_view t) {
  if (t.empty() || IsYamlNull(t) || IsYamlBoolWord(t) || IsYamlNumber(t) || NeedsYamlEscapes(t)) {
    return doubleQuoted(t);
  }
  if (PlainScalarReadsBack(t)) return std::string(t);
  return singleQuoted(t);
}

namespace {

class Writer {
 public:
  void Key(int level, std::string_view key) {
    indent(level);
    out_ += key;
    out_ += ":\n";
  }
  void Text(int level, std::string_view key, std::string_view value) {
    Raw(level, key, EncodeYamlScalar(value));
  }
  void Bool(int level, std::string_view key, bool v) { Raw(level, key, v ? "true" : "false"); }
  void List(int level, std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return Raw(level, key, "[]");
    Key(level, key);
    for (const std::string& item : items) {
      indent(level + 1);
      out_ += "- ";
      out_ += EncodeYamlScalar(item);
      out_ += '\n';
    }
  }
  void Raw(int level, std::string_view key, std::string_view value) {
    indent(level);
    out_ += key;
    out_ += ": ";
    out_ += value;
    out_ += '\n';
  }
  std::string Take() { return std::move(out_); }

 private:
  void indent(int level) { out_.append(static_cast<size_t>(level) * 4, ' '); }
  std::string out_;
};

}  // namespace

Result<std::string> EncodeConfig(const Config& c) {
  Writer w;
  w.Text(0, "kavrin_config_dir", c.KavrinConfigDir);
  w.Text(0, "scan_interval", util::FormatDuration(c.ScanInterval));
  w.Text(0, "learning_duration", util::FormatDuration(c.LearningDuration));
  w.Key(0, "collectors");
  w.Bool(1, "processes", c.Collectors.Processes);
  w.Bool(1, "network", c.Collectors.Network);
  w.Bool(1, "filesystem", c.Collectors.Filesystem);
  w.Bool(1, "cron", c.Collectors.Cron);
  w.Bool(1, "users", c.Collectors.Users);
  // Only set ones: the document of the defaults stays as it has always been.
  for (const auto& [name, on] : c.Collectors.Others) {
    if (!IsCollectorSwitchName(name)) {
      return Status::Error("collectors: " + util::Quote(name) + " is not a collector name");
    }
    w.Bool(1, name, on);
  }
  w.Key(0, "filesystem");
  w.List(1, "watch_paths", c.Filesystem.WatchPaths);
  // The two switches are written only away from their defaults, so the
  // document of the defaults stays as it has always been.
  if (!c.Filesystem.ReportNewFiles) w.Bool(1, "report_new_files", false);
  if (c.Filesystem.AcceptPackageChanges) w.Bool(1, "accept_package_changes", true);
  if (c.Network.ReportInboundSources) {
    w.Key(0, "network");
    w.Bool(1, "report_inbound_sources", true);
  }
  w.Key(0, "cloud");
  w.Text(1, "api_url", c.Cloud.APIURL);
  if (!c.Cloud.ReceiverURL.empty()) w.Text(1, "receiver_url", c.Cloud.ReceiverURL);
  w.Key(0, "logging");
  w.Text(1, "level", c.Logging.Level);
  w.Text(1, "file", c.Logging.File);
  // Settings added after the first release are written only when set, so
  // the default document stays as it always was.
  if (!c.Logging.Format.empty()) w.Text(1, "format", c.Logging.Format);
  if (!c.Metrics.TextfileDir.empty()) {
    w.Key(0, "metrics");
    w.Text(1, "textfile_dir", c.Metrics.TextfileDir);
  }
  if (!(c.Storage == StorageConfig{})) {
    w.Key(0, "storage");
    w.Text(1, "keep_all_snapshots_for", util::FormatDuration(c.Storage.KeepAllSnapshotsFor));
  }
  std::string doc = w.Take();

  // Never hand out a document that would load as something else (text that
  // YAML cannot carry, such as bytes that are not UTF-8).
  Config empty;
  empty.Collectors = CollectorsConfig{false, false, false, false, false, {}};
  Result<Config> back = DecodeConfig(doc, empty);
  if (!back) return Status::Wrap("document does not read back", back.error());
  if (!(*back == c)) {
    return Status::Error("the document does not read back as the same settings");
  }
  return doc;
}

}  // namespace quorvik::config

#include "detector/accept.h"

#include <fmt/format.h>

#include "baseline/records.h"
#include "collector/records.h"
#include "detector/anomaly.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace quorvik::detector {

namespace {

// The details object of one anomaly, read key by key.
class DetailsReader {
 public:
  static Result<DetailsReader> Parse(std::string_view details) {
    DetailsReader r;
    auto root = util::json::Parse(*r.parser_, details);
    if (!root) return Status::Wrap("anomaly details", root.error());
    if (!root->is_object()) {
      return Status::Error(ErrorCode::kParse, "anomaly details: not a JSON object");
    }
    r.root_ = *root;
    return r;
  }

  // A string detail that must be present and not empty.
  Result<std::string> Text(std::string_view key) const {
    auto v = field(key);
    if (!v) return v.error();
    std::string out;
    if (Status s = util::json::ReadString(*v, "detail " + util::Quote(key), &out); !s) {
      return Status::Wrap("anomaly details", s);
    }
    if (out.empty()) return missing(key);
    return out;
  }

  // A string detail that may be empty (a hash, a cron user).
  Result<std::string> TextOrEmpty(std::string_view key) const {
    auto v = field(key);
    if (!v) return v.error();
    std::string out;
    if (Status s = util::json::ReadString(*v, "detail " + util::Quote(key), &out); !s) {
      return Status::Wrap("anomaly details", s);
    }
    return out;
  }

  Result<int64_t> Int(std::string_view key) const {
    auto v = field(key);
    if (!v) return v.error();
    int64_t out = 0;
    if (Status s = util::json::ReadInt(*v, "detail " + util::Quote(key), &out); !s) {
      return Status::Wrap("anomaly details", s);
    }
    return out;
  }

 private:
  DetailsReader() : parser_(std::make_unique<simdjson::dom::parser>()) {}

  static Status missing(std::string_view key) {
    return Status::Error(ErrorCode::kParse, "anomaly details: no " + util::Quote(key));
  }

  Result<util::json::Element> field(std::string_view key) const {
    // The last of repeated keys counts, as for every reader of stored JSON.
    std::optional<util::json::Element> found;
    Status s = util::json::ForEachField(root_, "details", [&](std::string_view k, auto v) {
      if (k == key) found = v;
      return Status::Ok();
    });
    if (!s) return s;
    if (!found || found->is_null()) return missing(key);
    return *found;
  }

  std::unique_ptr<simdjson::dom::parser> parser_;
  util::json::Element root_;
};

std::string jsonString(std::string_view s) {
  std::string out;
  util::AppendJsonString(&out, s);
  return out;
}

util::JsonMemberEdit setMember(std::vector<std::string> path, std::string key) {
  return util::JsonMemberEdit{std::move(path), std::move(key), "true"};
}

// Decodes `text` as `collector`'s baseline record.
Status checkDecodes(std::string_view collector, std::string_view text) {
  Status s;
  if (collector == "process") {
    s = baseline::ParseProcessBaseline(text).status();
  } else if (collector == "network") {
    s = baseline::ParseNetworkBaseline(text).status();
  } else if (collector == "filesystem") {
    s = baseline::ParseFilesystemBaseline(text).status();
  } else if (collector == "cron") {
    s = baseline::ParseCronBaseline(text).status();
  } else if (collector == "users") {
    s = baseline::ParseUsersBaseline(text).status();
  }
  return s;
}

}  // namespace

bool IsAcceptableType(std::string_view type) { return FindKind(type) != nullptr; }

Result<util::JsonMemberEdit> BaselineEntryFor(const storage::Anomaly& a) {
  const AnomalyKind* kind = FindKind(a.type);
  if (kind == nullptr) {
    return Status::Error("anomaly type " + util::Quote(a.type) + " cannot be accepted");
  }
  if (kind->collector != a.collector) {
    return Status::Error("anomaly type " + util::Quote(a.type) + " does not belong to collector " +
                         util::Quote(a.collector));
  }
  auto details = DetailsReader::Parse(a.details);
  if (!details) return details.error();
  const DetailsReader& d = *details;
  const std::string_view t = a.type;

  auto one = [](std::string_view field,
                const Result<std::string>& key) -> Result<util::JsonMemberEdit> {
    if (!key) return key.error();
    return setMember({std::string(field)}, *key);
  };
  auto perUser = [&](std::string_view field,
                     std::string_view key_detail) -> Result<util::JsonMemberEdit> {
    auto user = d.Text("username");
    if (!user) return user.error();
    auto key = d.Text(key_detail);
    if (!key) return key.error();
    return setMember({std::string(field), *user}, *key);
  };

  if (t == kNewProcess.type) return one("binary_paths", d.Text("binary_path"));
  if (t == kNewOutboundDest.type) return one("outbound_ips", d.Text("remote_ip"));
  if (t == kNewInboundSource.type) return one("inbound_ips", d.Text("remote_ip"));
  if (t == kNewUser.type) return one("accounts", d.Text("username"));
  if (t == kNewListeningPort.type) {
    auto port = d.Int("port");
    if (!port) return port.error();
    return setMember({"listening_ports"}, std::to_string(*port));
  }
  if (t == kConfigChanged.type || t == kNewFile.type) {
    auto path = d.Text("path");
    if (!path) return path.error();
    auto sha = d.TextOrEmpty("current_sha256");
    if (!sha) return sha.error();
    return util::JsonMemberEdit{{"files"}, *path, jsonString(*sha)};
  }
  if (t == kNewCronJob.type) {
    collector::CronEntry e;
    auto type = d.Text("type");
    if (!type) return type.error();
    auto schedule = d.TextOrEmpty("schedule");
    if (!schedule) return schedule.error();
    auto command = d.TextOrEmpty("command");
    if (!command) return command.error();
    e.type = *type;
    e.schedule = *schedule;
    e.command = *command;
    return setMember({"entries"}, baseline::cronEntryKey(e));
  }
  if (t == kNewSSHKey.type) return perUser("ssh_keys", "fingerprint");
  if (t == kNewLoginSource.type) return perUser("login_sources", "source_ip");
  return Status::Error("anomaly type " + util::Quote(a.type) + " cannot be accepted");
}

Result<std::string> AcceptIntoBaseline(std::string_view collector, std::string_view baseline,
                                       const std::vector<const storage::Anomaly*>& anomalies) {
  std::vector<util::JsonMemberEdit> edits;
  edits.reserve(anomalies.size());
  for (const storage::Anomaly* a : anomalies) {
    auto entry = BaselineEntryFor(*a);
    if (!entry) return Status::Wrap(fmt::format("accept {}", a->id), entry.error());
    edits.push_back(std::move(*entry));
  }
  auto edited = util::SetJsonMembers(baseline, edits);
  if (!edited) return Status::Wrap(fmt::format("baseline of {}", collector), edited.error());
  // The detector must still read the record; a stored text that decoded
  // before decodes after, but a text that never did must not be passed off
  // as accepted.
  if (Status s = checkDecodes(collector, *edited); !s) {
    return Status::Wrap(fmt::format("baseline of {}", collector), s);
  }
  return edited;
}

}  // namespace quorvik::detector

/*
 * Parses an anomaly's details once, hands out typed values by key, and builds the pieces of a
 * baseline edit. Parse must succeed before a value can be read. Text, TextOrEmpty and Int then go
 * through field, which finds the key and rejects a null; they differ only in the type and the
 * emptiness they allow.
 */
#include "detector/details_reader.h"

#include "util/json.h"
#include "util/text.h"

namespace quorvik::detector {

Result<DetailsReader> DetailsReader::Parse(std::string_view details) {
  DetailsReader r;
  auto root = util::json::Parse(*r.parser_, details);
  if (!root) return Status::Wrap("anomaly details", root.error());
  if (!root->is_object()) {
    return Status::Error(ErrorCode::kParse, "anomaly details: not a JSON object");
  }
  // The element points into the document owned by the parser. The parser sits behind a unique_ptr,
  // so moving the reader keeps its address and this element valid.
  r.root_ = *root;
  return r;
}

Result<std::string> DetailsReader::Text(std::string_view key) const {
  auto v = field(key);
  if (!v) return v.error();
  std::string out;
  if (Status s = util::json::ReadString(*v, "detail " + util::Quote(key), &out); !s) {
    return Status::Wrap("anomaly details", s);
  }
  if (out.empty()) return missing(key);
  return out;
}

Result<std::string> DetailsReader::TextOrEmpty(std::string_view key) const {
  auto v = field(key);
  if (!v) return v.error();
  std::string out;
  if (Status s = util::json::ReadString(*v, "detail " + util::Quote(key), &out); !s) {
    return Status::Wrap("anomaly details", s);
  }
  return out;
}

Result<int64_t> DetailsReader::Int(std::string_view key) const {
  auto v = field(key);
  if (!v) return v.error();
  int64_t out = 0;
  if (Status s = util::json::ReadInt(*v, "detail " + util::Quote(key), &out); !s) {
    return Status::Wrap("anomaly details", s);
  }
  return out;
}

Status DetailsReader::missing(std::string_view key) {
  return Status::Error(ErrorCode::kParse, "anomaly details: no " + util::Quote(key));
}

Result<util::json::Element> DetailsReader::field(std::string_view key) const {
  // The last of repeated keys counts, as for every reader of stored JSON.
  std::optional<util::json::Element> found;
  Status s = util::json::ForEachField(root_, "details", [&](std::string_view k, auto v) {
    // Each match overwrites the one before, so {"port":1,"port":2} gives 2, and a null after a
    // number counts as missing.
    if (k == key) found = v;
    return Status::Ok();
  });
  if (!s) return s;
  if (!found || found->is_null()) return missing(key);
  return *found;
}

util::JsonMemberEdit SetMember(std::vector<std::string> path, std::string key) {
  // The value is raw JSON text: true without quotes is the boolean, while a string must first go
  // through JsonStringValue.
  return util::JsonMemberEdit{std::move(path), std::move(key), "true"};
}

Status CannotAccept(std::string_view type) {
  return Status::Error("anomaly type " + util::Quote(type) + " cannot be accepted");
}

std::string JsonStringValue(std::string_view s) {
  std::string out;
  util::AppendJsonString(&out, s);
  return out;
}

}  // namespace quorvik::detector

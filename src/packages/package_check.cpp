#include "packages/package_check.h"

#include <cstdint>
#include <map>
#include <variant>

#include "util/json.h"
#include "util/json_read.h"

namespace quorvik::packages {

namespace {

// The details object as the rules write it: text, integers and booleans,
// keys in byte-wise order. A map, so the two package keys land in that
// order when the object is written back.
using DetailValue = std::variant<std::string, int64_t, bool>;
using Details = std::map<std::string, DetailValue>;

// The details object back as a map. Only the kinds the rules write (text,
// integers, booleans) are taken; anything else fails, so a details object
// is never rewritten with something lost.
Result<Details> parseDetails(std::string_view json) {
  simdjson::dom::parser parser;
  auto root = util::json::Parse(parser, json);
  if (!root) return root.error();
  Details out;
  Status st = util::json::ForEachField(
      *root, "details", [&out](std::string_view key, util::json::Element v) {
        std::string k(key);
        if (v.is_string()) {
          std::string s;
          if (Status r = util::json::ReadString(v, k, &s); !r) return r;
          out[k] = std::move(s);
        } else if (v.is_int64()) {
          out[k] = v.get_int64().value();
        } else if (v.is_bool()) {
          out[k] = v.get_bool().value();
        } else {
          return util::json::TypeError(v, k, "string, integer or boolean");
        }
        return Status();
      });
  if (!st) return st;
  return out;
}

// Compact JSON object of the details, written as the detector writes a
// new anomaly's details, so an enriched object differs from one the rules
// wrote only by the two package keys.
std::string detailsJson(const Details& details) {
  util::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : details) {
    w.Key(key);
    if (const auto* s = std::get_if<std::string>(&value)) {
      w.String(*s);
    } else if (const auto* n = std::get_if<int64_t>(&value)) {
      w.Int(*n);
    } else {
      w.Bool(std::get<bool>(value));
    }
  }
  w.EndObject();
  return w.Take();
}

std::optional<std::string> detailText(const Details& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

const char* pathKey(const storage::Anomaly& a) {
  if (a.type == "new_process") return "binary_path";
  if (a.type == "config_changed" || a.type == "new_file") return "path";
  return nullptr;
}

}  // namespace

std::optional<PackageFinding> CheckPackage(PackageView& view, storage::Anomaly* a) {
  const char* key = pathKey(*a);
  if (key == nullptr) return std::nullopt;
  auto details = parseDetails(a->details);
  if (!details) return std::nullopt;
  auto path = detailText(*details, key);
  if (!path || path->empty()) return std::nullopt;
  auto match = view.Check(*path);
  if (!match) return std::nullopt;
  (*details)["package"] = match->package + " " + match->version;
  (*details)["package_verified"] = match->verified;
  a->details = detailsJson(*details);
  return PackageFinding{std::move(*path), std::move(*match)};
}

}  // namespace quorvik::packages

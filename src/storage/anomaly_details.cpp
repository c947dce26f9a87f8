/*
 * Converts a details map to one JSON object and back by kind: the writer tries the variant's
 * alternatives in turn, the reader tests each element's JSON type. Times do not survive as times:
 * they are written as text and read back as strings, so DetailText finds such a value only after a
 * round trip.
 */
#include "storage/anomaly_details.h"

#include "util/json.h"
#include "util/json_read.h"

namespace quorvik::storage {

Result<Details> ParseDetails(std::string_view json) {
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
          // Null, nested values, fractions such as 1.5 and integers above 9223372036854775807 end
          // here, since is_int64 is false for them.
          return util::json::TypeError(v, k, "string, integer or boolean");
        }
        return Status();
      });
  if (!st) return st;
  return out;
}

std::optional<std::string> DetailText(const Details& d, std::string_view key) {
  auto it = d.find(std::string(key));
  if (it == d.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::string DetailsJson(const Details& details) {
  util::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : details) {
    w.Key(key);
    if (const auto* s = std::get_if<std::string>(&value)) {
      w.String(*s);
    } else if (const auto* n = std::get_if<int64_t>(&value)) {
      w.Int(*n);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      w.Bool(*b);
    } else {
      // String, integer and bool are ruled out, so std::get cannot throw.
      w.Time(std::get<util::Time>(value));
    }
  }
  w.EndObject();
  return w.Take();
}

}  // namespace quorvik::storage

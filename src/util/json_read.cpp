/*
 * Parses JSON text and copies single values into typed fields. Parse yields an element that still
 * refers to the parser's memory; the Read functions take such elements, skip null, and write to
 * the output only once the value has passed its checks. A failed read therefore leaves the field
 * as it was. Mismatches are worded in one place, TypeError, with KindName supplying the kind that
 * was found.
 */
#include "util/json_read.h"

#include <fmt/format.h>

namespace quorvik::util::json {

Result<Element> Parse(simdjson::dom::parser& parser, std::string_view text) {
  Element root;
  // simdjson may read past the end of its input; passing true lets it copy the text into a padded
  // buffer first, so an ordinary string_view will do.
  auto err = parser.parse(text.data(), text.size(), true).get(root);
  if (err != simdjson::SUCCESS) {
    return Status::Error(ErrorCode::kParse, fmt::format("json: {}", simdjson::error_message(err)));
  }
  return root;
}

std::string_view KindName(Element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

Status TypeError(Element v, std::string_view what, std::string_view type) {
  return Status::Error(
      ErrorCode::kParse,
      fmt::format("json: cannot unmarshal {} into {} of type {}", KindName(v), what, type));
}

Status ReadString(Element v, std::string_view what, std::string* out) {
  if (v.is_null()) return Status();
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return TypeError(v, what, "string");
  // Copies the characters, since the view points into memory the parser reuses.
  out->assign(s);
  return Status();
}

Status ReadInt(Element v, std::string_view what, int64_t* out) {
  if (v.is_null()) return Status();
  // simdjson types integers from 2^63 up as UINT64 and numbers such as 1.5 or 1e3 as DOUBLE, so
  // this test turns them away even when the value is whole.
  if (v.type() != simdjson::dom::element_type::INT64) return TypeError(v, what, "int64");
  int64_t i = 0;
  if (v.get_int64().get(i) != simdjson::SUCCESS) return TypeError(v, what, "int64");
  *out = i;
  return Status();
}

Status ReadBool(Element v, std::string_view what, bool* out) {
  if (v.is_null()) return Status();
  bool b = false;
  if (v.get_bool().get(b) != simdjson::SUCCESS) return TypeError(v, what, "bool");
  *out = b;
  return Status();
}

Status ReadTime(Element v, std::string_view what, Time* out) {
  if (v.is_null()) return Status();
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return TypeError(v, what, "time");
  auto t = ParseRFC3339(s);
  // A string that is not a time keeps the reason given by ParseRFC3339, with the field name put in
  // front.
  if (!t) return Status::Wrap(fmt::format("json: {}", what), t.error());
  *out = *t;
  return Status();
}

}  // namespace quorvik::util::json

// Reading JSON into records with quorvik's rules: unknown keys are ignored,
// missing keys and null leave a field empty, a value of the wrong JSON type
// fails the whole decode, and when a key repeats the last one wins (callers
// iterate the fields in order). Built on the simdjson DOM; include this only
// where JSON is read, the simdjson header is large.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::util::json {

using Element = simdjson::dom::element;

// Parses `text` (copied into padded memory when needed). The element lives
// as long as `parser` and its next parse. Failure: "json: <simdjson text>".
Result<Element> Parse(simdjson::dom::parser& parser, std::string_view text);

// Each reader leaves `out` unchanged for null and fails with a kParse error
// "json: cannot unmarshal <kind> into <what> of type <type>" otherwise.
Status ReadString(Element v, std::string_view what, std::string* out);
// Only integers that fit in 64 signed bits: 1.5, 1e3, "12" and 2^63 fail.
Status ReadInt(Element v, std::string_view what, int64_t* out);
Status ReadBool(Element v, std::string_view what, bool* out);
// An RFC 3339 string.
Status ReadTime(Element v, std::string_view what, Time* out);

// Names the JSON kind of `v` ("number", "string", "array", ...).
std::string_view KindName(Element v);
Status TypeError(Element v, std::string_view what, std::string_view type);

// Calls fn(key, value) for each member in document order; null calls
// nothing; anything but an object fails. fn returns Status.
template <typename F>
Status ForEachField(Element v, std::string_view what, F&& fn) {
  if (v.is_null()) return Status();
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return TypeError(v, what, "object");
  for (auto field : obj) {
    Status s = fn(field.key, field.value);
    if (!s.ok()) return s;
  }
  return Status();
}

// Calls fn(value) for each array element; null calls nothing; anything but
// an array fails.
template <typename F>
Status ForEachItem(Element v, std::string_view what, F&& fn) {
  if (v.is_null()) return Status();
  simdjson::dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return TypeError(v, what, "array");
  for (auto item : arr) {
    Status s = fn(item);
    if (!s.ok()) return s;
  }
  return Status();
}

}  // namespace quorvik::util::json

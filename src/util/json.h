// A compact JSON writer with quorvik's rules: record keys in the order the
// caller writes them, <, > and & escaped as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, bytes that are not valid UTF-8 replaced by U+FFFD,
// raw JSON inlined unchanged. Map keys must be passed in byte-wise sorted
// order by the caller (std::map<std::string, ...> iterates that way).
// A writer is a plain value used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/timeutil.h"

namespace quorvik::util {

// Appends `s` as a quoted JSON string to `out`.
void AppendJsonString(std::string* out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next value is the member `key` of the open object.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inlines already-serialised JSON text unchanged; empty text writes null.
  JsonWriter& Raw(std::string_view json);
  // RFC 3339 with up to nine fractional digits (FormatRFC3339Nano).
  JsonWriter& Time(const util::Time& t);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> first_;  // one per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace quorvik::util

// Reading an anomaly's stored details object key by key, for the baseline
// entry that accepting the anomaly sets. Each collector's accept entry reads
// the keys its rule wrote. One reader is used by one thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_edit.h"
#include "util/json_read.h"
#include "util/status.h"

namespace quorvik::detector {

class DetailsReader {
 public:
  // Parses `details`. Errors: "anomaly details: <cause>" for text that is
  // not JSON, "anomaly details: not a JSON object" for another value.
  static Result<DetailsReader> Parse(std::string_view details);

  // A string detail that must be present and not empty.
  Result<std::string> Text(std::string_view key) const;
  // A string detail that may be empty (a hash, a cron user).
  Result<std::string> TextOrEmpty(std::string_view key) const;
  // An integer detail.
  Result<int64_t> Int(std::string_view key) const;

 private:
  DetailsReader() : parser_(std::make_unique<simdjson::dom::parser>()) {}
  static Status missing(std::string_view key);
  Result<util::json::Element> field(std::string_view key) const;

  std::unique_ptr<simdjson::dom::parser> parser_;
  util::json::Element root_;
};

// The edit that sets `key` of the object at `path` to true: a set member.
util::JsonMemberEdit SetMember(std::vector<std::string> path, std::string key);

// The error for an anomaly type whose acceptance no collector defines:
// "anomaly type "<type>" cannot be accepted".
Status CannotAccept(std::string_view type);

// `s` as a JSON string value.
std::string JsonStringValue(std::string_view s);

}  // namespace quorvik::detector

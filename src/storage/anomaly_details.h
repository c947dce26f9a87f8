// An anomaly's details: the object of facts a rule records beside the
// summary (a path, a hash, a port, a time), written as compact JSON with its
// keys in byte-wise order and read back as the same map. The rules build
// it, the package check adds to it and accepting an anomaly reads it back.
// Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

// A detail value: text, a number, a time written as RFC 3339 text, or a
// boolean.
using DetailValue = std::variant<std::string, int64_t, util::Time, bool>;
// Written from a map, so the keys come out in byte-wise order.
using Details = std::map<std::string, DetailValue>;

// Compact JSON object of the details.
std::string DetailsJson(const Details& details);

// A stored details object back as a map. Only the kinds the rules write
// (text, integers, booleans; a time comes back as its text) are taken;
// anything else fails, so a details object is never rewritten with
// something lost.
Result<Details> ParseDetails(std::string_view json);

// The text detail `key`, or nullopt when it is missing or not text.
std::optional<std::string> DetailText(const Details& d, std::string_view key);

}  // namespace quorvik::storage

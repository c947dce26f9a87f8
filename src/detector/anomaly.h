// Building anomalies: the kind of an anomaly (its collector, type and
// fixed severity; each collector's rules header lists its own), the details
// object and the identifier. Used by the rule operations of every
// collector. Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/sqlite.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::detector {

struct AnomalyKind {
  std::string_view collector;
  std::string_view type;
  std::string_view severity;  // fixed per type
};

// The severities, lowest first.
inline constexpr std::string_view kSeverities[] = {"medium", "high", "critical"};

// A detail value: text, a number, a time written as RFC 3339 text, or a
// boolean.
using DetailValue = std::variant<std::string, int64_t, util::Time, bool>;
// Written from a map, so the keys come out in byte-wise order.
using Details = std::map<std::string, DetailValue>;

// Compact JSON object of the details.
std::string DetailsJson(const Details& details);

// A stored details object back as a map. Only the kinds the rules write
// (text, integers, booleans) are taken; anything else fails, so a details
// object is never rewritten with something lost.
Result<Details> ParseDetails(std::string_view json);

// The text detail `key`, or nullopt when it is missing or not text.
std::optional<std::string> DetailText(const Details& d, std::string_view key);

// A new anomaly of `kind` detected now (local time), with a fresh random id.
// When no id can be drawn the anomaly is not built: the failure is logged
// and nullopt returned.
std::optional<storage::Anomaly> buildAnomaly(const AnomalyKind& kind, std::string summary,
                                             const Details& details);

}  // namespace quorvik::detector

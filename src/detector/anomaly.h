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

#include "storage/anomaly_details.h"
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

using storage::Details;
using storage::DetailsJson;
using storage::DetailText;
using storage::DetailValue;
using storage::ParseDetails;

// A new anomaly of `kind` detected now (local time), with a fresh random id.
// When no id can be drawn the anomaly is not built: the failure is logged
// and nullopt returned.
std::optional<storage::Anomaly> buildAnomaly(const AnomalyKind& kind, std::string summary,
                                             const Details& details);

}  // namespace quorvik::detector

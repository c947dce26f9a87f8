// Building anomalies: the one table of anomaly types with their fixed
// severities, the details object and the identifier. Used by the rule
// operations of every collector. Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/sqlite.h"
#include "util/timeutil.h"

namespace quorvik::detector {

struct AnomalyKind {
  std::string_view collector;
  std::string_view type;
  std::string_view severity;  // fixed per type
};

inline constexpr AnomalyKind kNewProcess{"process", "new_process", "medium"};
inline constexpr AnomalyKind kNewListeningPort{"network", "new_listening_port", "high"};
inline constexpr AnomalyKind kNewOutboundDest{"network", "new_outbound_dest", "medium"};
inline constexpr AnomalyKind kNewInboundSource{"network", "new_inbound_source", "medium"};
inline constexpr AnomalyKind kConfigChanged{"filesystem", "config_changed", "high"};
inline constexpr AnomalyKind kNewFile{"filesystem", "new_file", "high"};
inline constexpr AnomalyKind kNewCronJob{"cron", "new_cron_job", "high"};
inline constexpr AnomalyKind kNewUser{"users", "new_user", "critical"};
inline constexpr AnomalyKind kNewSSHKey{"users", "new_ssh_key", "critical"};
inline constexpr AnomalyKind kNewLoginSource{"users", "new_login_source", "medium"};

// Every anomaly type, in collector order; what `anomalies list --type`
// accepts and lists as valid.
inline constexpr AnomalyKind kAllKinds[] = {
    kNewProcess, kNewListeningPort, kNewOutboundDest, kNewInboundSource, kConfigChanged,
    kNewFile,    kNewCronJob,       kNewUser,         kNewSSHKey,        kNewLoginSource,
};

// The severities, lowest first.
inline constexpr std::string_view kSeverities[] = {"medium", "high", "critical"};

// The kind of `type`, or nullptr for a type this version does not know.
const AnomalyKind* FindKind(std::string_view type);

// A detail value: text, a number, a time written as RFC 3339 text, or a
// boolean.
using DetailValue = std::variant<std::string, int64_t, util::Time, bool>;
// Written from a map, so the keys come out in byte-wise order.
using Details = std::map<std::string, DetailValue>;

// Compact JSON object of the details.
std::string DetailsJson(const Details& details);

// A new anomaly of `kind` detected now (local time), with a fresh random id.
// When no id can be drawn the anomaly is not built: the failure is logged
// and nullopt returned.
std::optional<storage::Anomaly> buildAnomaly(const AnomalyKind& kind, std::string summary,
                                             const Details& details);

}  // namespace quorvik::detector

// The network rule: listening ports, destinations and clients never seen while learning.
// Pure functions and constant data; safe from any thread.
#pragma once

#include <string_view>

#include "detector/anomaly.h"
#include "detector/options.h"
#include "detector/rules.h"

namespace quorvik::detector {

inline constexpr AnomalyKind kNewListeningPort{"network", "new_listening_port", "high"};
inline constexpr AnomalyKind kNewOutboundDest{"network", "new_outbound_dest", "medium"};
inline constexpr AnomalyKind kNewInboundSource{"network", "new_inbound_source", "medium"};

// New listening ports, then new destinations of the connections the host
// opened, then (when switched on) new client addresses of the connections
// it accepted; each port or address once per call. The form without
// options uses the default Options.
Result<Candidates> detectNetworkAnomalies(std::string_view baseline, std::string_view snapshot,
                                          const Options& options);
Result<Candidates> detectNetworkAnomalies(std::string_view baseline, std::string_view snapshot);

// The collector's rules, kinds and accept entries.
const CollectorRules& NetworkRules();

}  // namespace quorvik::detector

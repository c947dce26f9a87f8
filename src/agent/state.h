// The state the agent's tasks share, and the keys of the store's state
// table that the agent and the reporting commands agree on.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvik::agent {

// What the scans of this run counted, for the metrics file. Written by the
// scan cycle, read after it; guarded by AgentState::scan_mu.
struct ScanStats {
  // The last scan's collection time per collector, in collection order.
  std::vector<std::pair<std::string, double>> collect_seconds;
  std::map<std::string, uint64_t> collection_errors;
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> anomalies;
};

// The run state that scans and the baseline-reset callback share.
struct AgentState {
  std::mutex scan_mu;
  std::string mode;  // "learning" or "monitoring"; guarded by scan_mu
  ScanStats stats;   // guarded by scan_mu
};

inline constexpr std::string_view kStateMode = "mode";
inline constexpr std::string_view kStateLearningStartedAt = "learning_started_at";
inline constexpr std::string_view kStateLearningCompletedAt = "learning_completed_at";
inline constexpr std::string_view kModeLearning = "learning";
inline constexpr std::string_view kModeMonitoring = "monitoring";

}  // namespace quorvik::agent

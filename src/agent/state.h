// The state the agent's tasks share, and the keys of the store's state
// table that the agent and the reporting commands agree on.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvik::agent {

// The run state that scans and the baseline-reset callback share.
struct AgentState {
  std::mutex scan_mu;
  std::string mode;  // "learning" or "monitoring"; guarded by scan_mu
  // The newest acceptance already logged (operators accept anomalies from
  // another process; each scan logs the ones recorded since). -1 until
  // the store has answered. Guarded by scan_mu.
  int64_t acceptances_logged = -1;
};

inline constexpr std::string_view kStateMode = "mode";
inline constexpr std::string_view kStateLearningStartedAt = "learning_started_at";
inline constexpr std::string_view kStateLearningCompletedAt = "learning_completed_at";
inline constexpr std::string_view kModeLearning = "learning";
inline constexpr std::string_view kModeMonitoring = "monitoring";

}  // namespace quorvik::agent

// The state the agent's tasks share, and the mode texts the agent and the
// reporting commands agree on.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "storage/state.h"
#include "util/timeutil.h"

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
  // Whether this run tried to rewrite an earlier version's database file
  // for incremental auto-vacuum; guarded by scan_mu.
  bool store_conversion_tried = false;
  ScanStats stats;  // guarded by scan_mu
  // The newest acceptance already logged (operators accept anomalies from
  // another process; each scan logs the ones recorded since). -1 until
  // the store has answered. Guarded by scan_mu.
  int64_t acceptances_logged = -1;
  // Counts every computation and every reset of the baselines, so that the
  // outbox marks as sent only the baselines it read. Guarded by scan_mu.
  uint64_t baselines_generation = 0;

  // When the cloud last ordered a reset that was carried out; read from
  // the state table at the first order. Guarded by reset_mu, which is
  // never held while waiting for scan_mu.
  std::mutex reset_mu;
  bool last_reset_loaded = false;
  std::optional<util::Time> last_reset;
};

// The mode texts, as the store's state table holds them.
inline constexpr std::string_view kModeLearning = storage::kModeLearning;
inline constexpr std::string_view kModeMonitoring = storage::kModeMonitoring;

}  // namespace quorvik::agent

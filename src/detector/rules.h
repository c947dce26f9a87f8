// The rule operations, one per collector. Each decodes the baseline text
// into its baseline record, then the snapshot text into its snapshot
// record, and returns the candidate anomalies in the order built; it
// returns the decoder's error unchanged when either text does not decode
// and otherwise never fails. Rules only compare: they never touch the store.
// The forms without options use the default Options.
#pragma once

#include <string_view>
#include <vector>

#include "detector/options.h"
#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::detector {

using Candidates = std::vector<storage::Anomaly>;

// New executable paths, each once per call (the first process wins).
Result<Candidates> detectProcessAnomalies(std::string_view baseline, std::string_view snapshot);
// New listening ports, then new destinations of the connections the host
// opened, then (when switched on) new client addresses of the connections
// it accepted; each port or address once per call.
Result<Candidates> detectNetworkAnomalies(std::string_view baseline, std::string_view snapshot,
                                          const Options& options);
Result<Candidates> detectNetworkAnomalies(std::string_view baseline, std::string_view snapshot);
// Watched files whose content differs from the learned content and, unless
// switched off, files whose path was not learned at all.
Result<Candidates> detectFilesystemAnomalies(std::string_view baseline, std::string_view snapshot,
                                             const Options& options);
Result<Candidates> detectFilesystemAnomalies(std::string_view baseline, std::string_view snapshot);
// Scheduled jobs not seen while learning.
Result<Candidates> detectCronAnomalies(std::string_view baseline, std::string_view snapshot);
// New accounts, then new SSH keys per user, then new login sources per user.
Result<Candidates> detectUsersAnomalies(std::string_view baseline, std::string_view snapshot);

}  // namespace quorvik::detector

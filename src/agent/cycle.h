// One scan of the agent and the state it shares with the cloud's reset
// order. A scan runs on the main task and holds AgentState::scan_mu from its
// first step to its last; the baseline-reset callback (stream task) holds
// the same mutex for its whole run, so the two never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/outbox.h"
#include "agent/state.h"
#include "baseline/engine.h"
#include "collector/collector.h"
#include "config/config.h"
#include "detector/detector.h"
#include "storage/sqlite.h"
#include "util/context.h"
#include "util/status.h"

namespace quorvik::agent {

using CollectorList = std::vector<std::unique_ptr<collector::Collector>>;

// The learning period and its switch to monitoring, or detection, logging,
// handing the new anomalies to the outbox and pruning; every failure is
// logged and the scan goes on. Takes state->scan_mu itself. `outbox` may
// be null (no stream client); it is woken at the end of every scan.
void runCycle(util::Context& ctx, storage::Store& store, const CollectorList& collectors,
              baseline::Engine& engine, detector::Detector& detector, const config::Config& cfg,
              AgentState* state, Outbox* outbox, bool verbose);

// Logs "Accepted <id>: <summary>" for each acceptance recorded in the store
// after state->acceptances_logged and moves that mark on. While the mark is
// still unknown (-1) it only learns the newest one, so acceptances made
// before the agent started are not logged as new. Called with the scan
// mutex held; a read failure is logged and retried at the next scan.
void logAcceptances(storage::Store& store, AgentState* state);

}  // namespace quorvik::agent

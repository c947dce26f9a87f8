// The pieces of `start` that tests reach directly: the mode decision, the
// collector list and the cloud's baseline-reset order. All run on the main
// task except resetFromCloud, which runs on the stream task.
#pragma once

#include <string>

#include "cli/cycle.h"
#include "config/config.h"
#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::cli {

// The starting mode from the state table: "monitoring" stays; "learning"
// keeps its start time (recording now when there is none); anything else is
// a fresh start that writes "learning" and now. Returns the store's error
// unchanged when a read or write fails.
Result<std::string> determineMode(storage::Store& store);

// The enabled collectors in the fixed order process, network, filesystem,
// cron, users.
CollectorList buildCollectors(const config::Config& cfg);

// The cloud's reset order: under the scan mutex, deletes baselines and
// snapshots, restarts the learning period now and sets the shared mode to
// learning. Store failures are not reported and do not stop later steps.
void resetFromCloud(storage::Store& store, AgentState* state);

}  // namespace quorvik::cli

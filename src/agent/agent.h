// The agent that `start` runs: set-up, the scan loop paced by the scan
// interval, the cloud stream and the orderly shutdown on the first SIGINT
// or SIGTERM. Run blocks the calling (main) thread for the agent's life;
// scans run on it, the stream and the signal watcher on threads of their
// own. determineMode runs on the main task;
// resetFromCloud runs on the stream task.
#pragma once

#include <string>

#include "agent/cycle.h"
#include "config/config.h"
#include "storage/sqlite.h"
#include "util/context.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::agent {

// Everything the agent needs, resolved by the command layer: the loaded
// configuration with the flags applied, and where the store lives.
struct Options {
  config::Config config;
  std::string db_path;
  bool verbose = false;
  std::string version;  // shown in the metrics file
};

// Runs the agent until `parent` is cancelled or a SIGINT/SIGTERM arrives.
// Blocks SIGINT and SIGTERM in the calling thread, so call it before any
// other thread is started. Returns an error (nothing logged) when set-up
// fails: directories, the store, the mode or the signal watcher; Ok after
// an orderly stop.
Status Run(const Options& opts, util::Context& parent);

// The shortest scan interval the agent accepts: below it the scans would
// follow each other so closely that they load the host without telling
// more.
inline constexpr util::Duration kMinScanInterval = util::kSecond;

// The timing settings the agent can run with: a scan interval of at least
// kMinScanInterval and a learning duration that is not negative. Failures:
// "invalid scan interval <d>: must be at least 1s", "invalid learning
// duration <d>: must not be negative" (durations in their text form).
Status CheckTimings(const config::Config& cfg);

// The starting mode from the state table: "monitoring" stays; "learning"
// keeps its start time (recording now when there is none); anything else is
// a fresh start that writes "learning" and now. Returns the store's error
// unchanged when a read or write fails.
Result<std::string> determineMode(storage::Store& store);

// The detector's rule switches as the configuration sets them.
detector::Options detectorOptions(const config::Config& cfg);

// The shortest time between two resets ordered by the cloud.
inline constexpr util::Duration kCloudResetInterval = util::kHour;

// The cloud's reset order: under the scan mutex, deletes baselines and
// snapshots, restarts the learning period now, sets the shared mode to
// learning and clears "baselines_sent_at". The restart stops at its first
// store failure, which is logged ("Baseline reset failed: <cause>"); the
// agent then goes on in the mode it had. A failure to record the reset's
// time afterwards is logged ("Error storing baseline reset: <cause>").
// An order within an hour of the last one
// carried out (this run or an earlier one: "cloud_reset_at") is only
// logged, "Ignored baseline reset: last one at <time>".
void resetFromCloud(storage::Store& store, AgentState* state);

}  // namespace quorvik::agent

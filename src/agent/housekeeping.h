// Keeping the store small. After every scan the old snapshots are thinned
// out (all of the last `storage.keep_all_snapshots_for`, beyond that the
// first of each hour per collector; while learning only rows already in
// their running fold) and the freed pages go back to the file system. A
// file made by an earlier version, which cannot give pages back, is
// rewritten once per run when the disk has room for it. Runs on the main
// task inside a scan.
#pragma once

#include "config/config.h"
#include "storage/sqlite.h"
#include "util/context.h"

namespace quorvik::agent {

// Failures are left for the next scan: nothing is lost by keeping a row
// longer. A stop cuts the work short. `conversion_tried` (owned by the
// caller, false at start) makes the rewrite a once-per-run attempt.
void tidyStore(util::Context& ctx, storage::Store& store, const config::Config& cfg, bool learning,
               bool* conversion_tried);

}  // namespace quorvik::agent

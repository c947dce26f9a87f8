// Brings what the exec watch saw into the process snapshot: besides the
// processes running at the scan, one entry marked "exited" for each
// executable that ran since the previous scan and is not running now. The
// baseline engine and the detector read those entries like any other, so
// a program that lived only between two scans is learned, or reported as
// a new process. Main task only, like every collector.
#pragma once

#include <memory>
#include <vector>

#include "agent/exec_ledger.h"
#include "agent/exec_watch.h"
#include "collector/collector.h"
#include "collector/records.h"

namespace quorvik::agent {

// Appends to `snap` an exited entry for every executable of `seen` whose
// path is not the executable of a listed process, once per path, in the
// order of `seen`. Entries with an empty path are skipped.
void AddExitedExecutables(collector::ProcessSnapshot* snap, std::vector<ExecSeen> seen);

// The process collector `process` with the executables of `source` merged
// into each snapshot it returns. Every call takes the source's batch and
// logs its losses (ExecLossLine) once; when `process` fails, the batch is
// kept for the next call (at most kMaxExecPaths entries; more count as
// lost in the next line).
std::unique_ptr<collector::Collector> WithExecutablesSeen(
    std::unique_ptr<collector::Collector> process, std::shared_ptr<ExecSource> source);

}  // namespace quorvik::agent

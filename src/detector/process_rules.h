// The process rule: executables never seen while learning.
// Pure functions and constant data; safe from any thread.
#pragma once

#include <string_view>

#include "detector/anomaly.h"
#include "detector/options.h"
#include "detector/rules.h"

namespace quorvik::detector {

inline constexpr AnomalyKind kNewProcess{"process", "new_process", "medium"};

// New executable paths, each once per call (the first process wins).
Result<Candidates> detectProcessAnomalies(std::string_view baseline, std::string_view snapshot);

// The collector's rules, kinds and accept entries.
const CollectorRules& ProcessRules();

}  // namespace quorvik::detector

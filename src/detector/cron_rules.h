// The cron rule: scheduled jobs never seen while learning.
// Pure functions and constant data; safe from any thread.
#pragma once

#include <string_view>

#include "detector/anomaly.h"
#include "detector/options.h"
#include "detector/rules.h"

namespace quorvik::detector {

inline constexpr AnomalyKind kNewCronJob{"cron", "new_cron_job", "high"};

// Scheduled jobs not seen while learning.
Result<Candidates> detectCronAnomalies(std::string_view baseline, std::string_view snapshot);

// The collector's rules, kinds and accept entries.
const CollectorRules& CronRules();

}  // namespace quorvik::detector

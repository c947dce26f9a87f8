// The filters of `anomalies list` and `anomalies accept --all`: flag texts
// checked against the known values and turned into the store's filter.
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "cli/handlers.h"
#include "storage/sqlite.h"
#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::cli {

// Each accepts the empty text (no filter) or one known value; otherwise the
// error names the flag, quotes the value and lists the valid ones:
//   invalid --severity "low": valid values are medium, high, critical
Status CheckSeverity(std::string_view severity);
Status CheckCollector(std::string_view collector);
Status CheckType(std::string_view type);

// The store filter for `anomalies list`. --severity keeps that level and
// above (medium < high < critical); --since is a duration back from `now`
// ("24h", not negative) or an RFC 3339 time. Errors as above, or:
//   invalid --since "x": want a duration such as 24h or an RFC 3339 time
//   such as 2026-03-01T14:05:09Z
Result<storage::AnomalyFilter> ListFilter(const ListFlags& flags, const util::Time& now);

}  // namespace quorvik::cli

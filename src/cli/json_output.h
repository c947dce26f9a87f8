// The JSON documents that `status`, `anomalies list` and `baseline show`
// print with --json: one compact object and a line feed, with keys that
// scripts may rely on (new keys may be added, none renamed or dropped).
// Times are RFC 3339 with the fraction of the second when there is one and
// the zone the value carries; an anomaly has the keys the cloud message
// gives it, its details inline. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "util/timeutil.h"

namespace quorvik::cli {

// True when `text` is one valid JSON value (strict UTF-8 included), so it
// can be inlined into a document.
bool IsValidJson(const std::string& text);

// {"anomalies":[{"id","collector","anomaly_type","severity","summary",
//   "details","detected_at","synced"}, ...]}, each object written by the
// anomaly encoder (storage/anomaly_json.h) under its report rules: a
// details text that is not valid JSON is written as null and its anomaly
// id appended to `bad_details` (when not null), so the document always
// parses; a stored time that is not a time is shown as stored.
std::string AnomaliesDocument(const std::vector<storage::Anomaly>& list,
                              std::vector<std::string>* bad_details);

// {"baselines":[{"collector","snapshot_count","first_seen","last_updated"}, ...]}
std::string BaselinesDocument(const std::vector<storage::Baseline>& list);

// {"baseline":{"collector","data","snapshot_count","first_seen",
//   "last_updated"}} or {"baseline":null}. "data" is the stored record
// inline; the caller makes sure it is valid JSON.
std::string BaselineDocument(const std::optional<storage::Baseline>& b);

// What `status` reports. Absent values are written as null.
struct StatusReport {
  std::string mode;                                         // "" when not initialized
  bool mode_unavailable = false;                            // the mode could not be read: null
  std::optional<util::Time> learning_started_at;            // when it parses
  std::optional<int64_t> learning_remaining_seconds;        // learning mode only
  std::optional<util::Time> learning_completed_at;          // when it parses
  std::optional<std::vector<storage::Baseline>> baselines;  // null when it could not be read
  std::optional<int64_t> anomaly_count;                     // null when it could not be read
};

// {"mode","learning_started_at","learning_remaining_seconds",
//  "learning_completed_at","baselines":[as above],"anomaly_count"}
std::string StatusDocument(const StatusReport& r);

}  // namespace quorvik::cli

// The agent's metrics for a textfile metrics collector (node_exporter's
// textfile directory): after every scan the agent renders what it knows in
// the Prometheus text exposition format and replaces quorvik.prom in the
// configured directory atomically (a hidden temporary file in the same
// directory, then rename), so a scrape never reads half a file.
//
// Rendering is a pure function; MetricsFile does the writing and remembers
// whether the last write failed, so a missing or read-only directory is
// logged once per change of state and never stops the agent. Both run on
// the main task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/status.h"

namespace quorvik::agent {

// What the last scan and the run so far tell; filled by the scan cycle.
struct MetricsValues {
  std::string version;
  std::string mode;  // "learning" or "monitoring"
  double learning_remaining_seconds = 0;
  double last_scan_timestamp_seconds = 0;  // Unix time of the end of the last scan
  // Per collector, in collection order: the last scan's collection time.
  std::vector<std::pair<std::string, double>> scan_duration_seconds;
  // Per collector: collection errors since the agent started.
  std::map<std::string, uint64_t> collector_errors_total;
  // (collector, type, severity) -> anomalies found since the agent started.
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> anomalies_total;
  std::optional<int64_t> anomalies_stored;  // rows in the store; unknown when the count failed
  bool cloud_connected = false;
  std::optional<int64_t> outbox_pending;           // when the outbox exists
  std::optional<uint64_t> exec_events_lost_total;  // when the exec watch runs
};

// A label value as the text format wants it: backslash, double quote and
// line feed escaped as \\, \" and \n.
std::string EscapeLabelValue(std::string_view v);

// The whole file: HELP and TYPE lines, then the samples of each family.
std::string RenderMetrics(const MetricsValues& v);

inline constexpr std::string_view kMetricsFileName = "quorvik.prom";

class MetricsFile {
 public:
  explicit MetricsFile(std::string dir) : dir_(std::move(dir)) {}

  // Renders and writes. A failure is logged once ("Metrics: cannot write
  // <path>: <err>") until a write succeeds again, which is logged too
  // ("Metrics: writing <path>").
  void Update(const MetricsValues& v);

  // Replaces <dir>/quorvik.prom with `text` (mode 0644). Errors name the
  // step and the path; no temporary file is left behind.
  Status WriteText(std::string_view text) const;

  std::string Path() const;

 private:
  std::string dir_;
  bool failing_ = false;
  bool written_ = false;
};

}  // namespace quorvik::agent

// The collector contract. Each collector observes one aspect of the host and
// returns one snapshot record per call. Collectors are built once per run of
// the agent and called from the scan loop only, one at a time; they keep no
// state between calls and take no locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/records.h"
#include "util/context.h"
#include "util/status.h"

namespace quorvik::collector {

class Collector {
 public:
  virtual ~Collector() = default;
  // The collector's fixed name, the k<Collector>Name constant of its own
  // header: the key of its stored rows, its baseline and its anomalies.
  virtual std::string_view Name() const = 0;
  // Reads the host afresh. Returns a new record owned by the caller, or an
  // error where the collector's rules say so (a cancelled context returns
  // the context's own error unchanged).
  virtual Result<SnapshotRecord> Collect(util::Context& ctx) = 0;
};

// Every collector reads the host below `host_root` ("/" on a live host; a
// fixture tree in tests).
std::unique_ptr<Collector> NewProcessCollector(std::string host_root = "/");
std::unique_ptr<Collector> NewNetworkCollector(std::string host_root = "/");
std::unique_ptr<Collector> NewFilesystemCollector(std::vector<std::string> watch_paths,
                                                  std::string host_root = "/");
std::unique_ptr<Collector> NewCronCollector(std::string host_root = "/");
std::unique_ptr<Collector> NewUsersCollector(std::string host_root = "/");

}  // namespace quorvik::collector

// The handlers of the leaf commands. The command tree (root.cpp) parses the
// command line and calls exactly one of these on the main thread. A handler
// returns an error instead of printing it: the command layer prints the
// failure report and sets the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace quorvik::cli {

// Flags inherited by every command.
struct GlobalFlags {
  bool verbose = false;
};

struct StartFlags {
  bool foreground = false;        // accepted, no effect
  std::string learning_duration;  // empty: use the configured value
};

// `anomalies list`: the limit, the output form and the filters. An empty
// filter text means no filter.
struct ListFlags {
  int64_t limit = 20;
  bool json = false;
  std::string severity;  // this severity and above
  std::string collector;
  std::string type;
  std::string since;  // a duration back from now, or an RFC 3339 time
};

// `anomalies accept`: every stored anomaly not yet accepted (optionally of
// one collector and/or type) instead of the listed ids.
struct AcceptFlags {
  bool all = false;
  std::string collector;
  std::string type;
};

Status runInit(const GlobalFlags& global, bool local_only);
Status runStart(const GlobalFlags& global, const StartFlags& flags);
Status runStatus(const GlobalFlags& global, bool json);
Status runBaselineShow(const GlobalFlags& global, const std::vector<std::string>& args, bool json);
Status runBaselineReset(const GlobalFlags& global);
Status runAnomaliesList(const GlobalFlags& global, const ListFlags& flags);
Status runAnomaliesAccept(const GlobalFlags& global, const AcceptFlags& flags,
                          const std::vector<std::string>& ids);
Status runInstall(const GlobalFlags& global);
Status runUninstall(const GlobalFlags& global);

}  // namespace quorvik::cli

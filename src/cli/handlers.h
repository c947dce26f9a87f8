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

Status runInit(const GlobalFlags& global, bool local_only);
Status runStart(const GlobalFlags& global, const StartFlags& flags);
Status runStatus(const GlobalFlags& global);
Status runBaselineShow(const GlobalFlags& global, const std::vector<std::string>& args);
Status runBaselineReset(const GlobalFlags& global);
Status runAnomaliesList(const GlobalFlags& global, int64_t limit);
Status runInstall(const GlobalFlags& global);
Status runUninstall(const GlobalFlags& global);

}  // namespace quorvik::cli

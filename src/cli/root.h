// The command tree of the quorvik executable: parsing, help, completion
// scripts and the failure report. Runs on the main thread only.
#pragma once

#include <string>

namespace quorvik::cli {

// Stores the three build-time texts shown by `version`. Defaults are
// "dev", "unknown" and "unknown".
void SetVersion(std::string version, std::string commit, std::string build_date);
// The version set by SetVersion.
const std::string& Version();

// Runs argv against the command tree. Returns the process exit status:
// 0 on success (help included), 1 after printing the failure report.
int Execute(int argc, char** argv);

}  // namespace quorvik::cli

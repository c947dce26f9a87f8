// The filesystem rule: watched files whose content changed, and new files.
// Pure functions and constant data; safe from any thread.
#pragma once

#include <string_view>

#include "detector/anomaly.h"
#include "detector/options.h"
#include "detector/rules.h"

namespace quorvik::detector {

inline constexpr AnomalyKind kConfigChanged{"filesystem", "config_changed", "high"};
inline constexpr AnomalyKind kNewFile{"filesystem", "new_file", "high"};

// Watched files whose content differs from the learned content and, unless
// switched off, files whose path was not learned at all. The form without
// options uses the default Options.
Result<Candidates> detectFilesystemAnomalies(std::string_view baseline, std::string_view snapshot,
                                             const Options& options);
Result<Candidates> detectFilesystemAnomalies(std::string_view baseline, std::string_view snapshot);

// The collector's rules, kinds and accept entries.
const CollectorRules& FilesystemRules();

}  // namespace quorvik::detector

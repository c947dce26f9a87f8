// The users rule: accounts, SSH keys and login sources never seen while learning.
// Pure functions and constant data; safe from any thread.
#pragma once

#include <string_view>

#include "detector/anomaly.h"
#include "detector/options.h"
#include "detector/rules.h"

namespace quorvik::detector {

inline constexpr AnomalyKind kNewUser{"users", "new_user", "critical"};
inline constexpr AnomalyKind kNewSSHKey{"users", "new_ssh_key", "critical"};
inline constexpr AnomalyKind kNewLoginSource{"users", "new_login_source", "medium"};

// New accounts, then new SSH keys per user, then new login sources per user.
Result<Candidates> detectUsersAnomalies(std::string_view baseline, std::string_view snapshot);

// The collector's rules, kinds and accept entries.
const CollectorRules& UsersRules();

}  // namespace quorvik::detector

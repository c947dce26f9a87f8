/*
 * Compares the accounts, SSH keys and logins in a snapshot with a learned baseline and turns
 * whatever the baseline lacks into anomaly candidates. Accepting goes the other way: acceptEntry
 * reads the details stored with a reported anomaly and builds the baseline edit for it. The two
 * halves are tied by the detail names, so renaming one in detectUsersAnomalies means renaming it
 * in acceptEntry too. UsersRules hands both out in one constant table.
 */
#include "detector/users_rules.h"

#include <fmt/format.h>

#include "baseline/records.h"
#include "collector/records.h"

namespace quorvik::detector {

namespace {

// The set that `m` holds for `user`, or nullptr.
const baseline::StringSet* setFor(const std::map<std::string, baseline::StringSet, std::less<>>& m,
                                  std::string_view user) {
  // The map's transparent comparator lets this look up a string_view without building a string.
  auto it = m.find(user);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

Result<Candidates> detectUsersAnomalies(std::string_view baseline_text,
                                        std::string_view snapshot_text) {
  auto baseline = baseline::ParseUsersBaseline(baseline_text);
  // Either parse failure ends the call with no candidates; if both texts are bad, the baseline's
  // error is the one returned.
  if (!baseline) return baseline.error();
  auto snapshot = collector::ParseUsersSnapshot(snapshot_text);
  if (!snapshot) return snapshot.error();

  Candidates out;
  auto add = [&](std::optional<storage::Anomaly> a) {
    // An empty optional adds no candidate.
    if (a) out.push_back(std::move(*a));
  };
  for (const auto& acct : snapshot->accounts) {
    if (baseline::Holds(baseline->accounts, acct.username)) continue;
    add(buildAnomaly(kNewUser,
                     fmt::format("New user account: {} (uid={})", acct.username, acct.uid),
                     {{"username", acct.username},
                      {"uid", acct.uid},
                      {"home", acct.home},
                      {"shell", acct.shell}}));
  }
  // Keys count per user: a key known for another user is new for this one.
  for (const auto& [user, keys] : snapshot->ssh_keys) {
    // Null means the baseline has no entry for this user, so every key counts as new: an unknown
    // account with two keys reaches add three times, once above and twice here.
    const baseline::StringSet* known = setFor(baseline->ssh_keys, user);
    for (const auto& k : keys) {
      if (known != nullptr && baseline::Holds(*known, k.fingerprint)) continue;
      // Only the title is shortened; the comparison and the details use the whole fingerprint. A
      // shorter one is shown in full.
      std::string_view shown = std::string_view(k.fingerprint).substr(0, 16);
      add(buildAnomaly(kNewSSHKey, fmt::format("New SSH key for {}: {} {}", user, k.type, shown),
                       {{"username", user},
                        {"key_type", k.type},
                        {"fingerprint", k.fingerprint},
                        {"comment", k.comment}}));
    }
  }
  for (const auto& l : snapshot->logins) {
    const baseline::StringSet* known = setFor(baseline->login_sources, l.username);
    if (known != nullptr && baseline::Holds(*known, l.source_ip)) continue;
    add(buildAnomaly(kNewLoginSource,
                     fmt::format("New login source for {}: {}", l.username, l.source_ip),
                     {{"username", l.username}, {"source_ip", l.source_ip}}));
  }
  return out;
}

namespace {

Result<util::JsonMemberEdit> acceptEntry(std::string_view type, const DetailsReader& d) {
  auto perUser = [&](std::string_view field,
                     std::string_view key_detail) -> Result<util::JsonMemberEdit> {
    auto user = d.Text("username");
    if (!user) return user.error();
    auto key = d.Text(key_detail);
    if (!key) return key.error();
    // For a new SSH key of user "bob", the path is ssh_keys, bob and the member is the
    // fingerprint.
    return SetMember({std::string(field), *user}, *key);
  };
  if (type == kNewUser.type) {
    auto user = d.Text("username");
    if (!user) return user.error();
    return SetMember({"accounts"}, *user);
  }
  if (type == kNewSSHKey.type) return perUser("ssh_keys", "fingerprint");
  if (type == kNewLoginSource.type) return perUser("login_sources", "source_ip");
  return CannotAccept(type);
}

constexpr AnomalyKind kKinds[] = {kNewUser, kNewSSHKey, kNewLoginSource};

}  // namespace

const CollectorRules& UsersRules() {
  static const CollectorRules rules{&WithoutOptions<&detectUsersAnomalies>, kKinds, &acceptEntry,
                                    &DecodesAs<&baseline::ParseUsersBaseline>, nullptr};
  return rules;
}

}  // namespace quorvik::detector

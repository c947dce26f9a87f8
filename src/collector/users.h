// The users collector ("users"): the accounts of /etc/passwd that matter for
// access, the SSH public keys authorised for each, and the distinct sources
// of recent logins (from `last`). Reading and parsing are split so the parse
// steps below can be driven from tests and fuzzers with plain text. Called
// from the scan loop only; holds no state between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.h"
#include "collector/records.h"
#include "util/command_runner.h"

namespace quorvik::collector {

// The collector's name: the key of its stored rows, its baseline and its
// anomalies.
inline constexpr std::string_view kUsersName = "users";

// One line of the password file (without its line feed). Returns nothing
// for a line starting with "#", a line of fewer than seven ":"-separated
// fields, and a system account (UID 1 to 999) whose shell is exactly
// /usr/sbin/nologin, /bin/false or /sbin/nologin. UID and GID are decimal
// integers, 0 when they do not parse.
std::optional<UserAccount> ParsePasswdLine(std::string_view line);

// True for the eight key types accepted in authorized-keys files.
bool IsSSHKeyType(std::string_view word);

// The first 16 bytes of the SHA-256 of the key text as written (the base64
// text, not the blob it encodes), as 32 lower-case hexadecimal characters.
std::string SSHKeyFingerprint(std::string_view key_text);

// One line of an authorized-keys file: "TYPE KEY [COMMENT...]" or
// "OPTIONS TYPE KEY [COMMENT...]" where OPTIONS is one word. Returns nothing
// for blank and "#" lines and when the chosen type is not a recognised key
// type. The comment is the first word after the key text only.
std::optional<SSHKey> ParseSSHKey(std::string_view line);

// The authorized-keys files of an account whose home is `home`:
// HOME/.ssh/authorized_keys then HOME/.ssh/authorized_keys2, cleaned. An
// empty home gives the relative paths .ssh/authorized_keys(2).
std::vector<std::string> AuthorizedKeysPaths(std::string_view home);

// The output of `last -i -n 100`: one entry per distinct (user, source
// address) pair in order of first appearance. Boot records, the closing
// "wtmp begins" line, local logins (0.0.0.0) and sources that are not
// addresses are skipped.
std::vector<LoginEntry> ParseLastOutput(std::string_view output);

// The users collector reading the host below `host_root` and running `last`
// through `runner` (5-second deadline).
std::unique_ptr<Collector> NewUsersCollector(std::string host_root,
                                             std::shared_ptr<util::CommandRunner> runner);

}  // namespace quorvik::collector

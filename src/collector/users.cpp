#include "collector/users.h"

#include <charconv>
#include <chrono>
#include <set>

#include "collector/host_text.h"
#include "util/host_root.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/text.h"

namespace quorvik::collector {
namespace {

using hosttext::CleanPath;
using hosttext::Fields;
using hosttext::ForEachLine;
using hosttext::ReadLines;

constexpr std::chrono::seconds kLastTimeout{5};

constexpr std::string_view kKeyTypes[] = {
    "ssh-rsa",
    "ssh-ed25519",
    "ssh-dss",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

constexpr std::string_view kNoLoginShells[] = {"/usr/sbin/nologin", "/bin/false", "/sbin/nologin"};

// A decimal integer with an optional sign, 0 when the text is anything else
// or out of range.
int64_t parseId(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::vector<std::string_view> splitColons(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t c = line.find(':');
    parts.push_back(line.substr(0, c));
    if (c == std::string_view::npos) return parts;
    line.remove_prefix(c + 1);
  }
}

class usersCollector : public Collector {
 public:
  usersCollector(std::string host_root, std::shared_ptr<util::CommandRunner> runner)
      : root_(std::move(host_root)), runner_(std::move(runner)) {}

  std::string_view Name() const override { return kUsersName; }

  Result<SnapshotRecord> Collect(util::Context& ctx) override {
    UsersSnapshot snap;
    auto accounts = readPasswd();
    if (!accounts) return Status::Wrap("read passwd", accounts.error());
    snap.accounts = std::move(*accounts);
    for (const auto& a : snap.accounts) {
      auto keys = readAuthorizedKeys(a.home);
      if (keys.empty()) continue;
      // A later line with the same name replaces the keys of an earlier one.
      snap.ssh_keys[a.username] = std::move(keys);
    }
    snap.logins = readRecentLogins(ctx);
    return SnapshotRecord(std::move(snap));
  }

 private:
  Result<std::vector<UserAccount>> readPasswd() {
    std::vector<UserAccount> accounts;
    const std::string path = "/etc/passwd";
    auto read = ReadLines(util::HostPath(root_, path), [&](std::string_view line) {
      if (auto a = ParsePasswdLine(line)) accounts.push_back(std::move(*a));
    });
    if (!read) return read.error();
    noteSkipped(*read, path);
    return accounts;
  }

  // Keys of "authorized_keys" then "authorized_keys2" under `home`. Missing
  // files add nothing; a line too long is passed over (and logged), and the
  // keys after it still count.
  std::vector<SSHKey> readAuthorizedKeys(const std::string& home) {
    std::vector<SSHKey> keys;
    for (const auto& path : AuthorizedKeysPaths(home)) {
      auto read = ReadLines(util::HostPath(root_, path), [&](std::string_view line) {
        if (auto k = ParseSSHKey(line)) keys.push_back(std::move(*k));
      });
      if (read) noteSkipped(*read, path);
    }
    return keys;
  }

  // One log line per file and scan, however many lines it passed over.
  void noteSkipped(size_t skipped, const std::string& path) {
    if (skipped > 0) util::LogLine(hosttext::SkippedLongLineText(Name(), path));
  }

  // A missing, failing or slow `last` only leaves the logins out.
  std::vector<LoginEntry> readRecentLogins(util::Context& ctx) {
    auto out = runner_->Run(ctx, {"last", "-i", "-n", "100"}, kLastTimeout);
    if (!out) return {};
    return ParseLastOutput(*out);
  }

  const std::string root_;                             // constant after construction
  const std::shared_ptr<util::CommandRunner> runner_;  // constant after construction
};

}  // namespace

std::optional<UserAccount> ParsePasswdLine(std::string_view line) {
  if (!line.empty() && line.front() == '#') return std::nullopt;
  auto parts = splitColons(line);
  if (parts.size() < 7) return std::nullopt;
  UserAccount a;
  a.username = std::string(parts[0]);
  a.uid = parseId(parts[2]);
  a.gid = parseId(parts[3]);
  a.home = std::string(parts[5]);
  a.shell = std::string(parts[6]);
  if (a.uid != 0 && a.uid < 1000) {
    for (auto shell : kNoLoginShells) {
      if (a.shell == shell) return std::nullopt;
    }
  }
  return a;
}

bool IsSSHKeyType(std::string_view word) {
  for (auto t : kKeyTypes) {
    if (word == t) return true;
  }
  return false;
}

std::string SSHKeyFingerprint(std::string_view key_text) {
  util::Sha256 h;
  h.Update(key_text);
  auto digest = h.Final();
  return util::HexLower(digest.data(), 16);
}

std::optional<SSHKey> ParseSSHKey(std::string_view line) {
  line = util::TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto words = Fields(line);
  if (words.size() < 2) return std::nullopt;
  // Without a key type first, the first word is an options field.
  size_t at = IsSSHKeyType(words[0]) ? 0 : 1;
  if (at == 1 && words.size() < 3) return std::nullopt;
  if (!IsSSHKeyType(words[at])) return std::nullopt;
  SSHKey k;
  k.type = std::string(words[at]);
  k.fingerprint = SSHKeyFingerprint(words[at + 1]);
  if (words.size() > at + 2) k.comment = std::string(words[at + 2]);
  return k;
}

std::vector<std::string> AuthorizedKeysPaths(std::string_view home) {
  std::string dir = home.empty() ? ".ssh/" : std::string(home) + "/.ssh/";
  return {CleanPath(dir + "authorized_keys"), CleanPath(dir + "authorized_keys2")};
}

std::vector<LoginEntry> ParseLastOutput(std::string_view output) {
  std::vector<LoginEntry> logins;
  std::set<std::string> seen;
  ForEachLine(output, [&](std::string_view raw) {
    std::string_view line = util::TrimSpace(raw);
    if (line.empty()) return;
    auto words = Fields(line);
    // Boot records and the closing "wtmp begins ..." line. The whole first
    // word is compared, so an account whose name merely starts with
    // "reboot" or "wtmp" keeps its logins.
    if (words[0] == "reboot" || words[0] == "wtmp") return;
    if (words.size() < 3) return;
    std::string_view source = words[2];
    if (source == "0.0.0.0") return;
    if (source.find('.') == std::string_view::npos && source.find(':') == std::string_view::npos) {
      return;
    }
    std::string key = std::string(words[0]) + "|" + std::string(source);
    if (!seen.insert(std::move(key)).second) return;
    logins.push_back(LoginEntry{std::string(words[0]), std::string(source)});
  });
  return logins;
}

std::unique_ptr<Collector> NewUsersCollector(std::string host_root,
                                             std::shared_ptr<util::CommandRunner> runner) {
  return std::make_unique<usersCollector>(std::move(host_root), std::move(runner));
}

std::unique_ptr<Collector> NewUsersCollector(std::string host_root) {
  return NewUsersCollector(std::move(host_root), util::NewProcessRunner());
}

}  // namespace quorvik::collector

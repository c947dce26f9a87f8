#include "collector/network.h"

#include <fmt/format.h>

#include "collector/collector.h"
#include "collector/hostfs.h"
#include "util/file.h"
#include "util/host_root.h"

namespace quorvik::collector {

namespace {

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Remote addresses that are this host talking to itself.
bool isFilteredRemote(std::string_view ip) {
  return ip == "127.0.0.1" || ip == "::1" || ip == "0.0.0.0";
}

// Socket links read "socket:[INODE]".
std::optional<int64_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.size() < kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  return hostfs::ParseDecimal(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

class networkCollector : public Collector {
 public:
  explicit networkCollector(std::string host_root) : host_root_(std::move(host_root)) {}

  std::string_view Name() const override { return "network"; }

  Result<SnapshotRecord> Collect(util::Context& ctx) override {
    auto owners = BuildInodePidMap(host_root_);
    // Many sockets share an owner; its name is read once per collection.
    std::unordered_map<int64_t, std::string> names;
    auto processName = [&](int64_t pid) -> const std::string& {
      auto it = names.find(pid);
      if (it != names.end()) return it->second;
      std::string name;
      auto exe = hostfs::ReadLink(util::HostPath(host_root_, fmt::format("/proc/{}/exe", pid)));
      if (exe) name = hostfs::LastPathElement(hostfs::StripDeleted(*exe));
      return names.emplace(pid, std::move(name)).first->second;
    };

    NetworkSnapshot snap;
    for (std::string_view table : {"tcp", "tcp6"}) {
      auto content = util::ReadFile(util::HostPath(host_root_, fmt::format("/proc/net/{}", table)));
      if (!content) continue;
      std::string_view text = *content;
      size_t index = 0;
      size_t start = 0;
      while (start <= text.size()) {
        if (ctx.Done()) return ctx.Err();
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        if (index++ == 0 || hostfs::SplitFields(line).empty()) continue;
        auto parsed = ParseTcpLine(line, table);
        if (!parsed) continue;
        int64_t pid = 0;
        if (auto it = owners.find(parsed->inode); it != owners.end()) pid = it->second;
        std::string process = pid > 0 ? processName(pid) : std::string();
        if (parsed->state == kTcpEstablished && !isFilteredRemote(parsed->remote_address)) {
          snap.outbound.push_back(
              {parsed->local_port, parsed->remote_address, parsed->remote_port, pid, process});
        } else if (parsed->state == kTcpListen) {
          snap.listening.push_back(
              {parsed->local_port, parsed->local_address, pid, process, std::string(table)});
        }
      }
    }
    return SnapshotRecord(std::move(snap));
  }

 private:
  const std::string host_root_;
};

}  // namespace

std::string FormatIPv6(const std::array<uint8_t, 16>& a) {
  bool mapped = a[10] == 0xff && a[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
  if (mapped) return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);

  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs)
  // becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

Result<std::string> HexToIp(std::string_view hex, std::string_view table) {
  if (hex.size() % 2 != 0) return Status::Error(ErrorCode::kParse, "odd length hex string");
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = hexNibble(hex[2 * i]), lo = hexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Status::Error(ErrorCode::kParse, fmt::format("invalid hex byte in {}", hex));
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (table == "tcp6" && bytes.size() == 16) {
    std::array<uint8_t, 16> addr;
    for (size_t w = 0; w < 4; ++w) {
      for (size_t b = 0; b < 4; ++b) addr[4 * w + b] = bytes[4 * w + 3 - b];
    }
    return FormatIPv6(addr);
  }
  if (bytes.size() == 4) {
    return fmt::format("{}.{}.{}.{}", bytes[3], bytes[2], bytes[1], bytes[0]);
  }
  return Status::Error(ErrorCode::kParse,
                       fmt::format("unexpected address length: {}", bytes.size()));
}

Result<std::pair<std::string, int64_t>> ParseAddress(std::string_view text,
                                                     std::string_view table) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return Status::Error(ErrorCode::kParse, fmt::format("invalid address: {}", text));
  }
  auto port = hostfs::ParseHex32(text.substr(colon + 1));
  if (!port) {
    return Status::Error(ErrorCode::kParse,
                         fmt::format("invalid port: {}", text.substr(colon + 1)));
  }
  auto ip = HexToIp(text.substr(0, colon), table);
  if (!ip) return ip.error();
  return std::make_pair(std::move(*ip), *port);
}

Result<TcpLine> ParseTcpLine(std::string_view line, std::string_view table) {
  auto f = hostfs::SplitFields(line);
  if (f.size() < 10) return Status::Error(ErrorCode::kParse, "too few fields");
  auto local = ParseAddress(f[1], table);
  if (!local) return local.error();
  auto remote = ParseAddress(f[2], table);
  if (!remote) return remote.error();
  auto state = hostfs::ParseHex32(f[3]);
  if (!state) return Status::Error(ErrorCode::kParse, fmt::format("invalid state: {}", f[3]));
  TcpLine out;
  out.local_address = std::move(local->first);
  out.local_port = local->second;
  out.remote_address = std::move(remote->first);
  out.remote_port = remote->second;
  out.state = *state;
  out.inode = hostfs::ParseDecimal(f[9]).value_or(0);
  return out;
}

std::unordered_map<int64_t, int64_t> BuildInodePidMap(const std::string& host_root) {
  std::unordered_map<int64_t, int64_t> owners;
  auto procs = hostfs::ListDir(util::HostPath(host_root, "/proc"));
  if (!procs) return owners;
  for (const auto& p : *procs) {
    auto pid = hostfs::ParsePidName(p.name);
    if (!pid) continue;
    const std::string fd_dir = util::HostPath(host_root, "/proc/" + p.name + "/fd");
    // Every link of one directory maps to the same process, so their order
    // does not matter; only the order of the processes does.
    auto fds = hostfs::ListDirUnsorted(fd_dir);
    if (!fds) continue;
    for (const auto& fd : *fds) {
      auto link = hostfs::ReadLink(fd_dir + "/" + fd.name);
      if (!link) continue;
      if (auto inode = socketInode(*link)) owners[*inode] = *pid;
    }
  }
  return owners;
}

std::unique_ptr<Collector> NewNetworkCollector(std::string host_root) {
  return std::make_unique<networkCollector>(std::move(host_root));
}

}  // namespace quorvik::collector

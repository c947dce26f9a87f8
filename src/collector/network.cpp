#include "collector/network.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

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

// True for a line of white space only (or none), which the tables never
// hold but a truncated read could leave behind.
bool isBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// Appends the decimal text of `v`.
void appendDecimal(std::string* out, unsigned v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out += digits[--n];
}

// The first ten white-space separated fields of a line and how many fields
// it holds (counted up to ten).
struct LineFields {
  std::array<std::string_view, 10> f;
  size_t count = 0;
};

LineFields splitTen(std::string_view s) {
  LineFields out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < s.size() && out.count < out.f.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.f[out.count++] = s.substr(start, i - start);
  }
  return out;
}

enum class LinesRead { kDone, kFailed, kCancelled };

// Reads the file at `path` and calls `fn` with each of its lines (the text
// split at every line feed, so a final line feed gives a last, empty line),
// checking `ctx` before each. The socket tables run to megabytes on busy
// hosts: they are read through one fixed buffer, never held whole. kFailed
// when the file cannot be opened or read to its end (lines may have been
// handed out by then).
template <typename Fn>
LinesRead forEachLine(const std::string& path, util::Context& ctx, Fn&& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LinesRead::kFailed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  constexpr size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  std::string carry;  // the unfinished line at the end of the last read
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LinesRead::kFailed;
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      if (ctx.Done()) return LinesRead::kCancelled;
      if (carry.empty()) {
        fn(chunk.substr(0, nl));
      } else {
        carry.append(chunk.substr(0, nl));
        fn(std::string_view(carry));
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (ctx.Done()) return LinesRead::kCancelled;
  fn(std::string_view(carry));
  return LinesRead::kDone;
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

  std::string_view Name() const override { return kNetworkName; }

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
    // The table and local address of each connection, kept aside until
    // every listener is known (the tcp6 listeners come after all of tcp).
    std::vector<std::pair<std::string_view, std::string>> local;
    for (std::string_view table : {"tcp", "tcp6"}) {
      // Each line is handled as it arrives; a table that fails to read to
      // its end adds nothing, as if it could not be read at all.
      const size_t listening_before = snap.listening.size();
      const size_t outbound_before = snap.outbound.size();
      size_t index = 0;
      auto handleLine = [&](std::string_view line) {
        if (index++ == 0 || isBlank(line)) return;
        auto parsed = ParseTcpLine(line, table);
        if (!parsed) return;
        int64_t pid = 0;
        if (auto it = owners.find(parsed->inode); it != owners.end()) pid = it->second;
        std::string process = pid > 0 ? processName(pid) : std::string();
        if (parsed->state == kTcpEstablished && !isFilteredRemote(parsed->remote_address)) {
          snap.outbound.push_back({parsed->local_port, std::move(parsed->remote_address),
                                   parsed->remote_port, pid, std::move(process)});
          local.emplace_back(table, std::move(parsed->local_address));
        } else if (parsed->state == kTcpListen) {
          snap.listening.push_back({parsed->local_port, std::move(parsed->local_address), pid,
                                    std::move(process), std::string(table)});
        }
      };
      auto read = forEachLine(util::HostPath(host_root_, fmt::format("/proc/net/{}", table)), ctx,
                              handleLine);
      if (read == LinesRead::kCancelled) return ctx.Err();
      if (read == LinesRead::kFailed) {
        snap.listening.resize(listening_before);
        snap.outbound.resize(outbound_before);
        local.resize(outbound_before);
      }
    }
    MarkInbound(&snap, local);
    return SnapshotRecord(std::move(snap));
  }

 private:
  const std::string host_root_;
};

}  // namespace

Listeners::Listeners(const std::vector<ListeningPort>& listening) {
  for (const auto& l : listening) keys_.insert(key(l.protocol, l.port, l.address));
}

std::string Listeners::key(std::string_view table, int64_t port, std::string_view address) {
  std::string k = fmt::format("{}|{}|", table, port);
  k += address;
  return k;
}

bool Listeners::Accepted(std::string_view table, std::string_view address, int64_t port) const {
  if (keys_.empty()) return false;
  std::string_view wildcard = table == "tcp6" ? "::" : "0.0.0.0";
  return keys_.count(key(table, port, address)) != 0 ||
         keys_.count(key(table, port, wildcard)) != 0;
}

void MarkInbound(NetworkSnapshot* snap,
                 const std::vector<std::pair<std::string_view, std::string>>& local) {
  const Listeners listeners(snap->listening);
  for (size_t i = 0; i < snap->outbound.size() && i < local.size(); ++i) {
    auto& c = snap->outbound[i];
    c.inbound = listeners.Accepted(local[i].first, local[i].second, c.local_port);
  }
}

std::string FormatIPv6(const std::array<uint8_t, 16>& a) {
  bool mapped = a[10] == 0xff && a[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
  if (mapped) {
    std::string out;
    for (int b = 12; b < 16; ++b) {
      appendDecimal(&out, a[b]);
      if (b < 15) out += '.';
    }
    return out;
  }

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
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (groups[i] >> shift) & 0xf;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

Result<std::string> HexToIp(std::string_view hex, std::string_view table) {
  if (hex.size() % 2 != 0) return Status::Error(ErrorCode::kParse, "odd length hex string");
  // Table addresses are 4 or 16 bytes: those decode without an allocation.
  const size_t count = hex.size() / 2;
  std::array<uint8_t, 16> fixed;
  std::vector<uint8_t> large(count > fixed.size() ? count : 0);
  uint8_t* bytes = count > fixed.size() ? large.data() : fixed.data();
  for (size_t i = 0; i < count; ++i) {
    int hi = hexNibble(hex[2 * i]), lo = hexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Status::Error(ErrorCode::kParse, fmt::format("invalid hex byte in {}", hex));
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (table == "tcp6" && count == 16) {
    std::array<uint8_t, 16> addr;
    for (size_t w = 0; w < 4; ++w) {
      for (size_t b = 0; b < 4; ++b) addr[4 * w + b] = bytes[4 * w + 3 - b];
    }
    return FormatIPv6(addr);
  }
  if (count == 4) {
    std::string out;
    for (int b = 3; b >= 0; --b) {
      appendDecimal(&out, bytes[b]);
      if (b > 0) out += '.';
    }
    return out;
  }
  return Status::Error(ErrorCode::kParse, fmt::format("unexpected address length: {}", count));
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
  const LineFields fields = splitTen(line);
  if (fields.count < 10) return Status::Error(ErrorCode::kParse, "too few fields");
  const auto& f = fields.f;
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
  std::vector<int64_t> inodes;
  for (const auto& p : *procs) {
    auto pid = hostfs::ParsePidName(p.name);
    if (!pid) continue;
    // Every link of one directory maps to the same process, so their order
    // does not matter; only the order of the processes does.
    // A process whose fd directory cannot be listed to its end (it ended
    // meanwhile) contributes nothing.
    inodes.clear();
    bool listed = hostfs::ForEachLinkText(util::HostPath(host_root, "/proc/" + p.name + "/fd"),
                                          [&](std::string_view link) {
                                            if (auto inode = socketInode(link)) {
                                              inodes.push_back(*inode);
                                            }
                                          });
    if (!listed) continue;
    for (int64_t inode : inodes) owners[inode] = *pid;
  }
  return owners;
}

std::unique_ptr<Collector> NewNetworkCollector(std::string host_root) {
  return std::make_unique<networkCollector>(std::move(host_root));
}

}  // namespace quorvik::collector

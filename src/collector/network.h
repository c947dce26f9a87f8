// The network collector ("network"): the listening TCP sockets and the
// established TCP connections from the kernel's tables /proc/net/tcp and
// /proc/net/tcp6, each with the process that holds it where one is found.
// The table parsers are pure functions over the kernel's text. Called from
// the scan loop only; nothing here holds state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collector/records.h"
#include "util/status.h"

namespace quorvik::collector {

// The collector's name: the key of its stored rows, its baseline and its
// anomalies.
inline constexpr std::string_view kNetworkName = "network";

// Kernel socket states used ("01" established, "0A" listening).
inline constexpr int64_t kTcpEstablished = 0x01;
inline constexpr int64_t kTcpListen = 0x0A;

// The fields of one socket-table line that the collector uses.
struct TcpLine {
  std::string local_address;
  int64_t local_port = 0;
  std::string remote_address;
  int64_t remote_port = 0;
  int64_t state = 0;
  int64_t inode = 0;  // 0 when the inode field does not parse
};

// Parses one data line of table `table` ("tcp" or "tcp6"). Failures: "too
// few fields" (under 10), the address failures of ParseAddress, or an
// unparsable state.
Result<TcpLine> ParseTcpLine(std::string_view line, std::string_view table);

// Decodes "ADDRESS:PORT" (both hexadecimal) into address text and port.
// Failures: "invalid address: TEXT" without exactly one ":", a bad port,
// or the failures of HexToIp.
Result<std::pair<std::string, int64_t>> ParseAddress(std::string_view text, std::string_view table);

// Decodes a kernel address: 16 bytes in table "tcp6" as IPv6 (each 32-bit
// word in host little-endian order), 4 bytes as IPv4 (reversed). Failures:
// bad hexadecimal, or "unexpected address length: N".
Result<std::string> HexToIp(std::string_view hex, std::string_view table);

// RFC 5952 text of an IPv6 address in network order; an IPv4-mapped
// address (::ffff:a.b.c.d) is written as the dotted quad alone.
std::string FormatIPv6(const std::array<uint8_t, 16>& addr);

// The listening sockets of one snapshot, asked which established
// connections they accepted. A connection is inbound when a socket of the
// same table ("tcp" or "tcp6") listens on its local port, bound either to
// its local address or to that table's wildcard ("0.0.0.0", "::"); every
// other connection is outbound. The table matters: a connection in "tcp"
// is an IPv4 socket, which a "tcp6" listener never hands out (IPv4 clients
// of a dual-stack "::" listener show in "tcp6" with their mapped address).
// The address matters: a program may connect out from a port number that
// is listened on at another address, and that stays outbound.
class Listeners {
 public:
  explicit Listeners(const std::vector<ListeningPort>& listening);
  // `table` is the connection's table, `address` and `port` its local end.
  bool Accepted(std::string_view table, std::string_view address, int64_t port) const;

 private:
  static std::string key(std::string_view table, int64_t port, std::string_view address);
  std::unordered_set<std::string> keys_;  // table, port and address of each listener
};

// Marks each connection of `snap.outbound` that `Listeners` over
// `snap.listening` says was accepted. `local[i]` is the table and local
// address of `snap.outbound[i]`; the two lists have the same length.
void MarkInbound(NetworkSnapshot* snap,
                 const std::vector<std::pair<std::string_view, std::string>>& local);

// Socket inode to the id of a process that holds it, from the fd links of
// every process below `host_root`. Processes are visited in byte-wise order
// of their /proc names and a later one replaces an earlier owner, so a
// shared socket goes to the last. Never fails: what cannot be read is left
// out.
std::unordered_map<int64_t, int64_t> BuildInodePidMap(const std::string& host_root);

}  // namespace quorvik::collector

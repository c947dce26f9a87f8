/*
 * Tests the reading of the kernel's TCP socket tables, from one line of hexadecimal text up to the
 * finished snapshot. The parser tests hand text straight to ParseTcpLine and HexToIp, while the
 * collector tests place a small proc tree below a temporary directory, pass that directory as the
 * host root and check what Collect or BuildInodePidMap returns. The listener tests skip the text
 * and build sockets by hand, so that the inbound decision is tried alone. Table rows written in
 * this code mostly come from kernelLine, which fixes the fields the parser ignores. Tests share no
 * state: those that need files make their own directory.
 */
#include "collector/network.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <variant>

#include "collector/collector.h"
#include "testutil/fixture_host.h"
#include "testutil/testutil.h"
#include "util/context.h"

namespace quorvik::collector {
namespace {

// Builds one data row without a line feed, so callers add their own separators. The arguments are
// pasted in unchecked, which lets the failure tests pass broken addresses, states and inodes
// through the same layout.
std::string kernelLine(const std::string& local, const std::string& remote,
                       const std::string& state, const std::string& inode) {
  // The parser finds fields by position: counted from 0, "0:" is field 0, the addresses are 1 and
  // 2, the state is 3 and the inode must stay field 9. The runs of spaces count as one separator
  // each, and what follows the inode is never looked at, because splitting stops after ten fields.
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0";
}

TEST(ParseTcpLineTest, Table) {
  // IPv4 bytes are printed reversed: 057100CB is 05 71 00 CB, read backwards as CB.00.71.05, or
  // 203.0.113.5. Ports are plain hexadecimal and are not swapped, so C3CA is 50122. An inode that
  // is no number, such as "x" or "-", gives 0 and does not fail the line.
  struct {
    std::string line;
    const char* table;
    std::string local;
    int64_t local_port;
    std::string remote;
    int64_t remote_port, state, inode;
  } cases[] = {
      {kernelLine("0100007F:0016", "00000000:0000", "0A", "12345"), "tcp", "127.0.0.1", 22,
       "0.0.0.0", 0, 10, 12345},
      {kernelLine("0A00000A:0016", "057100CB:C3CA", "01", "222"), "tcp", "10.0.0.10", 22,
       "203.0.113.5", 50122, 1, 222},
      // tcp6: each 32-bit word is printed in little-endian order.
      {kernelLine("00000000000000000000000001000000:0277", "00000000000000000000000000000000:0000",
                  "0A", "7"),
       "tcp6", "::1", 631, "::", 0, 10, 7},
      {kernelLine("0000000000000000FFFF00000100007F:1F90", "B80D0120000000000000000001000000:01BB",
                  "01", "x"),
       "tcp6", "127.0.0.1", 8080, "2001:db8::1", 443, 1, 0},
      // A 4-byte address in the tcp6 table is still a dotted quad.
      {kernelLine("0100007F:0016", "0100007F:0017", "06", "-"), "tcp6", "127.0.0.1", 22,
       "127.0.0.1", 23, 6, 0},
      {kernelLine("0100007f:abcd", "00000000:0000", "0a", "1"), "tcp", "127.0.0.1", 0xabcd,
       "0.0.0.0", 0, 10, 1},
  };
  for (const auto& c : cases) {
    auto got = ParseTcpLine(c.line, c.table);
    // An assertion, not an expectation, because the lines below read the value, which a failed
    // result does not have. It ends the whole test at the first row that fails to parse.
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().message();
    EXPECT_EQ(got->local_address, c.local) << c.line;
    EXPECT_EQ(got->local_port, c.local_port) << c.line;
    EXPECT_EQ(got->remote_address, c.remote) << c.line;
    EXPECT_EQ(got->remote_port, c.remote_port) << c.line;
    EXPECT_EQ(got->state, c.state) << c.line;
    EXPECT_EQ(got->inode, c.inode) << c.line;
  }
}

// Checks run in a fixed order: field count, local address, remote address, state. Within an
// address, the colon count comes first, then the port, then the hexadecimal address. Each row
// therefore has a single defect, so that the expected message is the one reached.
TEST(ParseTcpLineTest, Failures) {
  // The row with ":0016" has one colon and a good port, so it gets as far as decoding an empty
  // address: zero digits is an even length, and the error is about 0 bytes, not about a missing
  // address.
  struct {
    std::string line;
    const char* table;
    const char* want;
  } cases[] = {
      {"   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0", "tcp",
       "too few fields"},
      {"", "tcp", "too few fields"},
      {kernelLine("0100007F0016", "00000000:0000", "0A", "1"), "tcp",
       "invalid address: 0100007F0016"},
      {kernelLine("0100007F:0016:1", "00000000:0000", "0A", "1"), "tcp",
       "invalid address: 0100007F:0016:1"},
      {kernelLine("0100007F:0016", "000000:0000", "0A", "1"), "tcp",
       "unexpected address length: 3"},
      // 16 bytes only make sense in the tcp6 table.
      {kernelLine("00000000000000000000000001000000:0016", "00000000:0000", "0A", "1"), "tcp",
       "unexpected address length: 16"},
      {kernelLine(":0016", "00000000:0000", "0A", "1"), "tcp", "unexpected address length: 0"},
  };
  for (const auto& c : cases) {
    auto got = ParseTcpLine(c.line, c.table);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error().message(), c.want) << c.line;
  }
  // Number failures: their text is not shown anywhere, only that they fail.
  const std::string bad[] = {
      kernelLine("0100007F:XYZ", "00000000:0000", "0A", "1"),
      kernelLine("0100007F:100000000", "00000000:0000", "0A", "1"),
      kernelLine("0100007F:0016", "00000000:", "0A", "1"),
      kernelLine("0100007G:0016", "00000000:0000", "0A", "1"),
      kernelLine("0100007F:0016", "00000000:0000", "ZZ", "1"),
      kernelLine("0100007F:0016", "00000000:0000", "80000000", "1"),
  };
  // Port 100000000 and state 80000000 are valid hexadecimal but too large: the first needs 33 bits
  // and the second is 2147483648, one above the largest signed 32-bit value. The others fail on an
  // empty port or on a character that is no hexadecimal digit.
  for (const auto& line : bad) EXPECT_FALSE(ParseTcpLine(line, "tcp").has_value()) << line;
}

TEST(HexToIpTest, IPv6Text) {
  // For B80D0120 the bytes of the word are reversed to 20 01 0D B8, giving groups 2001 and 0db8,
  // written "2001:db8" without the leading zero. In the "::ffff:0:0:0" row ffff lands in the fifth
  // group, while the mapped form needs it in the sixth, so the address stays in IPv6 notation.
  struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"00000000000000000000000001000000", "::1"},
      {"0000000000000000FFFF00000100007F", "127.0.0.1"},
      {"00000000000000000000000000000000", "::"},
      {"B80D0120000000000000000001000000", "2001:db8::1"},
      {"000080FE000000000000000002000100", "fe80::1:2"},
      // 2001:db8:0:1:1:1:1:1 : a single zero group stays "0".
      {"B80D0120010000000100010001000100", "2001:db8:0:1:1:1:1:1"},
      // 2001:0:0:1:0:0:0:1 : the longer run is compressed.
      {"00000120010000000000000001000000", "2001:0:0:1::1"},
      // 2001:db8:0:0:1:0:0:1 : equal runs, the first is compressed.
      {"B80D0120000000000000010001000000", "2001:db8::1:0:0:1"},
      {"00000100020000000000000003000000", "1:0:0:2::3"},
      {"00000100000000000000000000000000", "1::"},
      {"00000000000001000000000000000000", "0:0:1::"},
      {"00000000000000000000FFFF00000000", "::ffff:0:0:0"},
      // ::ffff:0:0 is the IPv4-mapped form of 0.0.0.0.
      {"0000000000000000FFFF000000000000", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    auto got = HexToIp(c.hex, "tcp6");
    ASSERT_TRUE(got.has_value()) << c.hex;
    EXPECT_EQ(*got, c.want) << c.hex;
  }
}

TEST(NetworkCollectorTest, FixtureHost) {
  testutil::TempDir dir;
  auto root = testutil::CopyFixtureHost(dir, QUORVIK_TESTDATA_DIR "/hosts", "busy");
  auto c = NewNetworkCollector(root);
  EXPECT_EQ(c->Name(), "network");
  auto ctx = util::Context::Background();
  // Rows keep the order of their table, with tcp before tcp6, and the JSON is compared as one
  // text, so a change of order fails too. A socket without a known owner has pid 0 and an empty
  // process name, and the expected text has neither key for it.
  auto snap = c->Collect(*ctx);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  // Socket 5555 is held by 999 and 1000 and goes to 999 ("999" sorts after
  // "1000"); connections to 127.0.0.1 and ::1 (mapped or not) are left out,
  // 127.0.0.53 is not; malformed and non-listening lines are skipped. The
  // IPv4 client of sshd's dual-stack "::" socket is inbound; the IPv4 socket
  // on 10.0.0.10:22 is not, as no IPv4 socket listens there (127.0.0.1 is
  // another address, "::" another table).
  EXPECT_EQ(ToJson(*snap),
            R"({"listening":[)"
            R"({"port":22,"address":"127.0.0.1","pid":800,"process":"sshd","protocol":"tcp"},)"
            R"({"port":80,"address":"0.0.0.0","pid":999,"process":"nginx","protocol":"tcp"},)"
            R"({"port":8080,"address":"0.0.0.0","protocol":"tcp"},)"
            R"({"port":22,"address":"::","protocol":"tcp6"},)"
            R"({"port":631,"address":"::1","protocol":"tcp6"}],)"
            R"("outbound":[)"
            R"({"local_port":40960,"remote_ip":"127.0.0.53","remote_port":53},)"
            R"({"local_port":22,"remote_ip":"203.0.113.5","remote_port":50122,"pid":800,)"
            R"("process":"sshd"},)"
            R"({"local_port":40001,"remote_ip":"2001:db8::1","remote_port":443,"pid":999,)"
            R"("process":"nginx"},)"
            R"({"local_port":22,"remote_ip":"198.51.100.7","remote_port":51000,"pid":800,)"
            R"("process":"sshd","inbound":true}]})");
}

// Which established connections were accepted by a listener of the same
// snapshot.
TEST(ListenersTest, ClassifiesConnectionsByTheirLocalEnd) {
  struct Conn {
    const char* table;
    const char* address;
    int64_t port;
    bool inbound;
  };
  struct {
    const char* name;
    std::vector<ListeningPort> listening;
    std::vector<Conn> conns;
  } cases[] = {
      {"listener on 0.0.0.0",
       {{22, "0.0.0.0", 1, "sshd", "tcp"}},
       {{"tcp", "10.0.0.5", 22, true},
        {"tcp", "192.168.1.9", 22, true},
        {"tcp", "10.0.0.5", 2222, false},
        // An IPv6 socket on port 22 was not accepted by an IPv4 listener.
        {"tcp6", "2001:db8::5", 22, false}}},
      {"listener on ::",
       {{443, "::", 1, "nginx", "tcp6"}},
       {{"tcp6", "2001:db8::5", 443, true},
        // IPv4 clients of a dual-stack socket, with their mapped address.
        {"tcp6", "10.0.0.5", 443, true},
        // An IPv4 socket is never handed out by an IPv6 listener.
        {"tcp", "10.0.0.5", 443, false}}},
      {"listener on one address",
       {{5432, "10.0.0.5", 1, "postgres", "tcp"}, {5432, "::1", 1, "postgres", "tcp6"}},
       {{"tcp", "10.0.0.5", 5432, true},
        {"tcp", "10.0.0.6", 5432, false},
        {"tcp6", "::1", 5432, true},
        {"tcp6", "2001:db8::5", 5432, false}}},
      {"local client of a local service: both ends listed",
       {{5432, "0.0.0.0", 1, "postgres", "tcp"}},
       {{"tcp", "10.0.0.5", 41000, false}, {"tcp", "10.0.0.5", 5432, true}}},
      {"outbound from a port listened on at another address",
       {{40000, "127.0.0.1", 1, "dev", "tcp"}},
       {{"tcp", "10.0.0.5", 40000, false}, {"tcp", "127.0.0.2", 40000, false}}},
      {"no listener at all", {}, {{"tcp", "10.0.0.5", 22, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listeners listeners(c.listening);
    NetworkSnapshot snap;
    snap.listening = c.listening;
    std::vector<std::pair<std::string_view, std::string>> local;
    for (const auto& conn : c.conns) {
      EXPECT_EQ(listeners.Accepted(conn.table, conn.address, conn.port), conn.inbound)
          << conn.table << " " << conn.address << ":" << conn.port;
      // The remote end is the same for every connection because only the local end decides the
      // direction.
      snap.outbound.push_back({conn.port, "203.0.113.9", 50000, 0, ""});
      // Must grow in step with snap.outbound: MarkInbound pairs the two lists by index and stops
      // at the end of the shorter one.
      local.emplace_back(conn.table, conn.address);
    }
    // Repeats the same decisions through the snapshot, where MarkInbound builds its own Listeners
    // from snap.listening.
    MarkInbound(&snap, local);
    for (size_t i = 0; i < c.conns.size(); ++i) {
      EXPECT_EQ(snap.outbound[i].inbound, c.conns[i].inbound) << i;
    }
  }
}

// A host that only connects out writes its snapshot as before: no
// "inbound" key anywhere.
TEST(NetworkCollectorTest, OutboundOnlyHostHasNoInboundKey) {
  testutil::TempDir dir;
  dir.WriteFile("proc/net/tcp", "header\n" +
                                    kernelLine("00000000:0016", "00000000:0000", "0A", "1") + "\n" +
                                    kernelLine("0500000A:A000", "057100CB:01BB", "01", "2") + "\n");
  auto ctx = util::Context::Background();
  auto snap = NewNetworkCollector(dir.path())->Collect(*ctx);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(ToJson(*snap),
            R"({"listening":[{"port":22,"address":"0.0.0.0","protocol":"tcp"}],)"
            R"("outbound":[{"local_port":40960,"remote_ip":"203.0.113.5","remote_port":443}]})");
}

TEST(NetworkCollectorTest, InodeMapLastProcessWins) {
  testutil::TempDir dir;
  auto root = testutil::CopyFixtureHost(dir, QUORVIK_TESTDATA_DIR "/hosts", "busy");
  auto owners = BuildInodePidMap(root);
  // The size is checked before the lookups, since operator[] adds a zero entry for a missing inode
  // and would change the count.
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_EQ(owners[12345], 800);
  EXPECT_EQ(owners[222], 800);
  EXPECT_EQ(owners[5555], 999);
}

TEST(NetworkCollectorTest, NoTablesGivesNullLists) {
  testutil::TempDir dir;
  auto ctx = util::Context::Background();
  // A table that cannot be opened adds no rows and is not an error, so Collect still succeeds on
  // an empty directory.
  auto snap = NewNetworkCollector(dir.path())->Collect(*ctx);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(ToJson(*snap), R"({"listening":null,"outbound":null})");
}

TEST(NetworkCollectorTest, HostWithoutIPv6) {
  testutil::TempDir dir;
  dir.WriteFile("proc/net/tcp",
                "header\n" + kernelLine("00000000:0016", "00000000:0000", "0A", "1") + "\n");
  auto ctx = util::Context::Background();
  // The missing tcp6 table cuts the lists back only to their length before that table, so the
  // listener already read from tcp stays.
  auto snap = NewNetworkCollector(dir.path())->Collect(*ctx);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(ToJson(*snap),
            R"({"listening":[{"port":22,"address":"0.0.0.0","protocol":"tcp"}],"outbound":null})");
}

// A table of busy host size is read in pieces: lines that straddle two
// reads, and a last line without a line feed, are read whole all the same.
TEST(NetworkCollectorTest, LargeTableWithoutFinalLineFeed) {
  testutil::TempDir dir;
  std::string table = "header\n";
  const int kLines = 2000;  // several reads of the table
  // Rows are about 127 bytes, so 2000 of them make roughly 250 KB, which takes four reads of 64
  // KB. The line feed goes before each row but the first, which leaves the last one ended only by
  // the end of the file.
  for (int i = 0; i < kLines; ++i) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", 1000 + i);
    if (i > 0) table += '\n';
    table += kernelLine(local, "057100CB:01BB", "01", std::to_string(i + 1));
  }
  ASSERT_GT(table.size(), 3u * 64 * 1024);  // lines straddle the reads
  dir.WriteFile("proc/net/tcp", table);
  auto ctx = util::Context::Background();
  auto snap = NewNetworkCollector(dir.path())->Collect(*ctx);
  ASSERT_TRUE(snap.has_value());
  const auto& out = snap->Get<NetworkSnapshot>().outbound;
  // Must stop the test on a mismatch, as the loop below indexes up to kLines. Ports rise by one
  // per row, so a lost, doubled or torn line shows up at its index.
  ASSERT_EQ(out.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(out[i].local_port, 1000 + i);
    EXPECT_EQ(out[i].remote_ip, "203.0.113.5");
    EXPECT_EQ(out[i].remote_port, 443);
  }
}

TEST(NetworkCollectorTest, CancelledReturnsContextError) {
  testutil::TempDir dir;
  // The context is checked only while a table is being read, so this test needs a host that has
  // one; cancelling beforehand makes the check before the first line end the collection.
  auto root = testutil::CopyFixtureHost(dir, QUORVIK_TESTDATA_DIR "/hosts", "busy");
  auto ctx = util::Context::WithCancel(util::Context::Background());
  ctx->Cancel();
  auto snap = NewNetworkCollector(root)->Collect(*ctx);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().code(), ErrorCode::kCancelled);
}

}  // namespace
}  // namespace quorvik::collector

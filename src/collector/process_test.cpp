/*
 * Checks the process collector at two levels: the text parsers on literal input, then whole
 * collections over directory trees that stand in for a host. The collector takes its root as a
 * parameter, so the tree tests build or copy one into a temporary directory and never read the
 * running machine's /proc. Their results are compared as JSON text, which covers the order of the
 * processes and the left-out keys along with the values.
 */
#include "collector/process.h"

#include <gtest/gtest.h>

#include "collector/collector.h"
#include "testutil/fixture_host.h"
#include "testutil/testutil.h"
#include "util/context.h"

namespace quorvik::collector {
namespace {

// A real stat line's fields 3 to 24 with the given parent and resident
// pages, then the rest of the line.
std::string statTail(const std::string& ppid, const std::string& rss) {
  // ParseStat splits what follows the last ")", so "S" becomes fields[0], the parent fields[1] and
  // the resident pages fields[21]. The 19 values between the two parameters must keep their count,
  // or the pages land in another field.
  return "S " + ppid + " 812 812 0 -1 4194560 1000 0 0 0 5 3 0 0 20 0 1 0 1234 10000000 " + rss +
         " 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
}

// Two limits decide the short cases. Fewer than two bytes after the last ")" return at once with
// both values 0, while "77 (short) S" passes that check but yields one field, so the parent stays
// 0 as well. The two values are read independently: "12z" costs the resident size but leaves
// parent 4 in place.
TEST(ParseStatTest, Table) {
  struct {
    std::string text;
    int64_t ppid, rss;
  } cases[] = {
      {"812 (sshd) " + statTail("1", "2048"), 1, 2048 * 4096},
      // The command name holds ") " itself: fields count from the last ")".
      {"900 (a) b) c) " + statTail("77", "3"), 77, 3 * 4096},
      {"900 (x y z) " + statTail("5", "0"), 5, 0},
      // Exactly 24 fields, field 24 is 100.
      {"1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 5 3 0 0 20 0 1 0 1234 10000000 100", 0, 409600},
      // 23 fields: no resident size.
      {"1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 5 3 0 0 20 0 1 0 1234 10000000", 0, 0},
      {"77 (short) S 12345 77 77\n", 12345, 0},
      {"77 (short) S", 0, 0},
      {"77 (nothing)", 0, 0},
      {"77 (nothing) ", 0, 0},
      {"77 no paren S 5 5", 0, 0},
      {"", 0, 0},
      {"1 (p) S notanumber " + std::string(19, 'x'), 0, 0},
      {"1 (p) S 4 1 1 0 -1 4194560 1 0 0 0 5 3 0 0 20 0 1 0 1234 10000000 12z", 4, 0},
      // A resident size whose byte count overflows 64 bits reads as 0.
      {"1 (p) S 4 1 1 0 -1 4194560 1 0 0 0 5 3 0 0 20 0 1 0 1234 10000000 9223372036854775807", 4,
       0},
      // Tabs and runs of spaces separate fields too.
      {"1 (p) S\t4   1 1 0 -1 4194560 1 0 0 0 5 3 0 0 20 0 1 0 1234 10000000 2", 4, 8192},
  };
  for (const auto& c : cases) {
    StatFields f = ParseStat(c.text);
    EXPECT_EQ(f.ppid, c.ppid) << c.text;
    EXPECT_EQ(f.rss_bytes, c.rss) << c.text;
  }
}

TEST(JoinCmdlineTest, Table) {
  using namespace std::string_literals;
  // Texts with NUL bytes need the s suffix: built from a plain literal, a std::string would end at
  // the first NUL and the case would test an empty or shortened input.
  struct {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"\0\0"s, ""},
      {"/usr/sbin/sshd\0-D\0"s, "/usr/sbin/sshd -D"},
      {"a\0\0b\0"s, "a  b"},
      {"\0a"s, " a"},
      {std::string(600, 'x'), std::string(512, 'x')},
      {std::string(512, 'x') + "\0\0\0"s, std::string(512, 'x')},
      // A cut inside a two-byte character keeps its first byte.
      {std::string(511, 'x') + "\xc3\xa9", std::string(511, 'x') + "\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinCmdline(c.raw), c.want) << c.raw;
}

TEST(ProcessCollectorTest, FixtureHost) {
  testutil::TempDir dir;
  auto root = testutil::CopyFixtureHost(dir, QUORVIK_TESTDATA_DIR "/hosts", "busy");
  auto c = NewProcessCollector(root);
  EXPECT_EQ(c->Name(), "process");
  auto ctx = util::Context::Background();
  auto snap = c->Collect(*ctx);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  // Byte-wise order of the /proc names; PID 2 has no exe link (a kernel
  // thread); "net" and "self" are not processes.
  const std::string long_cmd = "python3 -c " + std::string(300, 'x') + "  " + std::string(199, 'y');
  // The long command line is 11 + 300 + 2 + 199 = 512 bytes, exactly kMaxCmdline. Parent paths
  // show both reasons for absence: parents 0 and 1 are never looked up, and parent 12345 of PID 77
  // is looked up but has no readable link.
  EXPECT_EQ(
      ToJson(*snap),
      R"({"processes":[)"
      R"({"pid":1,"binary_path":"/usr/lib/systemd/systemd","name":"systemd",)"
      R"("cmdline":"/sbin/init splash","ppid":0,"rss_bytes":12288000},)"
      R"({"pid":10,"binary_path":"/usr/bin/python3.11","name":"python3.11","cmdline":")" +
          long_cmd +
          R"(","ppid":9,"parent_path":"/usr/bin/bash","rss_bytes":409600},)"
          R"({"pid":1000,"binary_path":"/usr/sbin/nginx","name":"nginx",)"
          R"("cmdline":"nginx: master process /usr/sbin/nginx","ppid":1,"rss_bytes":1048576},)"
          R"({"pid":77,"binary_path":"/opt/tool","name":"tool","cmdline":"","ppid":12345,)"
          R"("rss_bytes":0},)"
          R"({"pid":800,"binary_path":"/usr/sbin/sshd","name":"sshd",)"
          R"("cmdline":"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups","ppid":1,)"
          R"("rss_bytes":8388608},)"
          R"({"pid":9,"binary_path":"/usr/bin/bash","name":"bash","cmdline":"-bash","ppid":800,)"
          R"("parent_path":"/usr/sbin/sshd","rss_bytes":4096000},)"
          R"({"pid":999,"binary_path":"/usr/sbin/nginx","name":"nginx",)"
          R"("cmdline":"nginx: worker process","ppid":1000,"parent_path":"/usr/sbin/nginx",)"
          R"("rss_bytes":2097152}]})");
}

TEST(ProcessCollectorTest, MissingProcIsAnError) {
  testutil::TempDir dir;
  auto ctx = util::Context::Background();
  auto snap = NewProcessCollector(dir.path())->Collect(*ctx);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().message(), "open " + dir.path() + "/proc: no such file or directory");
  EXPECT_TRUE(snap.error().Is(ErrorCode::kNotFound));
}

// The file under proc/net is there to make the proc directory exist. Its one entry, "net", is no
// PID, so the collection succeeds with nothing in it, unlike a missing directory.
TEST(ProcessCollectorTest, EmptyProcGivesNullList) {
  testutil::TempDir dir;
  dir.WriteFile("proc/net/tcp", "");
  auto ctx = util::Context::Background();
  auto snap = NewProcessCollector(dir.path())->Collect(*ctx);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(ToJson(*snap), R"({"processes":null})");
}

// Collect looks at the context once per directory entry, after listing /proc, so this needs a tree
// with entries. With an empty /proc a cancelled context would go unnoticed and the call would
// succeed.
TEST(ProcessCollectorTest, CancelledReturnsContextError) {
  testutil::TempDir dir;
  auto root = testutil::CopyFixtureHost(dir, QUORVIK_TESTDATA_DIR "/hosts", "busy");
  auto ctx = util::Context::WithCancel(util::Context::Background());
  ctx->Cancel();
  auto snap = NewProcessCollector(root)->Collect(*ctx);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(snap.error().message(), "context canceled");
}

}  // namespace
}  // namespace quorvik::collector

/*
 * Checks the text helpers with tables of inputs and expected results, and ReadLines with real
 * files in temporary directories. The line-reading cases are sized around two limits that are both
 * 65536 bytes, the longest accepted line and the reader's buffer, so a change to either calls for
 * new sizes here. Callbacks copy each view into a string, because the views do not outlive the
 * call.
 */
#include "collector/host_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil/testutil.h"

namespace quorvik::collector::hosttext {
namespace {

// The last row holds a lone C2 and a cut-off E2 80: both are beginnings of white-space characters,
// but incomplete, so they count as word bytes.
TEST(HostTextTest, FieldsSplitAtAnyWhiteSpace) {
  struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a", {"a"}},
      {"  a\tb  c ", {"a", "b", "c"}},
      // NO-BREAK SPACE, EN QUAD and IDEOGRAPHIC SPACE separate words too.
      {"a\xC2\xA0"
       "b\xE2\x80\x80"
       "c\xE3\x80\x80"
       "d",
       {"a", "b", "c", "d"}},
      // Other non-ASCII text and broken UTF-8 stay inside their word.
      {"caf\xC3\xA9 \xC2 x\xE2\x80", {"caf\xC3\xA9", "\xC2", "x\xE2\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

TEST(HostTextTest, ForEachLine) {
  std::vector<std::string> got;
  // The final "c\r" has no line feed, yet it is delivered and loses its carriage return. The empty
  // line between "b" and "c" is kept.
  ForEachLine("a\r\nb\n\nc\r", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
  got.clear();
  ForEachLine("x\n", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"x"}));
}

TEST(HostTextTest, ReadLinesPassesOverLongLines) {
  // With its line feed this makes exactly 65536 bytes.
  const std::string max(kMaxLineBytes - 1, 'm');  // the longest line kept
  const std::string over(kMaxLineBytes, 'o');     // one byte too many
  // A long line that starts near the end of one read and goes on in the
  // next, and one that spans several reads.
  const std::string pad(65536 - 3, 'p');
  const std::string spans(3 * 65536 + 7, 's');
  // In "too long across reads" the first lines take 2 + 65531 + 1 = 65534 bytes, so a full first
  // read ends two bytes into the long line. Those two wait in `pending`, and the 65534 that follow
  // bring the sum to 65536, which is refused. In "many reads long" the third long line ends with
  // the file and is still counted, which makes 3.
  struct {
    const char* name;
    std::string content;
    std::vector<std::string> want;
    size_t skipped;
  } cases[] = {
      {"empty", "", {}, 0},
      {"plain", "a\r\nb\n\nc", {"a", "b", "", "c"}, 0},
      {"longest kept", max + "\nz\n", {max, "z"}, 0},
      {"longest kept at the end", "a\n" + max, {"a", max}, 0},
      {"one too long", "a\n" + over + "\nz\n", {"a", "z"}, 1},
      {"too long at the end", "a\n" + over, {"a"}, 1},
      {"too long across reads",
       "a\n" + pad.substr(2) + "\n" + over + "\nz",
       {"a", pad.substr(2), "z"},
       1},
      {"many reads long", spans + "\n" + spans + "\nz\n" + spans, {"z"}, 3},
      {"line feed at a read boundary", pad + "\nq\n", {pad, "q"}, 0},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string path = dir.WriteFile("f", c.content);
    std::vector<std::string> got;
    auto r = ReadLines(path, [&](std::string_view l) { got.emplace_back(l); });
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.skipped) << c.name;
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    // Compared inside EXPECT_TRUE, so a mismatch reports the case name and does not print lines of
    // up to 64 KiB.
    EXPECT_TRUE(got == c.want) << c.name;
  }
}

TEST(HostTextTest, ReadLinesRefusesWhatIsNotARegularFile) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // Each of these can be opened for reading without blocking, the FIFO only thanks to O_NONBLOCK,
  // so the refusal comes from the type check after the open.
  for (std::string path : {dir.Join("fifo"), std::string("/dev/zero"), dir.path()}) {
    auto r = ReadLines(path, [](std::string_view) {});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().message(), "open " + path + ": not a regular file");
  }
  // Here the open itself fails, so the system's cause takes the place of the type message.
  auto r = ReadLines(dir.Join("none"), [](std::string_view) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + dir.Join("none") + ": no such file or directory");
}

TEST(HostTextTest, SkippedLongLineText) {
  // The line feed in the path must come out as a backslash and an "n", or the message would break
  // into two log lines.
  EXPECT_EQ(SkippedLongLineText("cron", "/etc/cron.d/a\nb"),
            "[cron] skipped a line longer than 64 KiB in /etc/cron.d/a\\nb");
}

TEST(HostTextTest, CleanPath) {
  // In "/home/../../../etc/x" the first ".." cancels "home" and the other two are dropped at the
  // root. The relative "../../x/./y/" keeps both of its own.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/alice/.ssh/authorized_keys", "/home/alice/.ssh/authorized_keys"},
      {"/home/bob//.ssh/authorized_keys", "/home/bob/.ssh/authorized_keys"},
      {"//.ssh/authorized_keys", "/.ssh/authorized_keys"},
      {"/.ssh/authorized_keys", "/.ssh/authorized_keys"},
      {"/.ssh/./x", "/.ssh/x"},
      {".ssh/authorized_keys", ".ssh/authorized_keys"},
      {"/home/../../../etc/x", "/etc/x"},
      {"", "."},
      {"/", "/"},
      {"a/../..", ".."},
      {"../../x/./y/", "../../x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvik::collector::hosttext

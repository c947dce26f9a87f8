#include "collector/host_text.h"

#include <gtest/gtest.h>

namespace quorvik::collector::hosttext {
namespace {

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
  ForEachLine("a\r\nb\n\nc\r", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
  got.clear();
  ForEachLine("x\n", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"x"}));
}

TEST(HostTextTest, CleanPath) {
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

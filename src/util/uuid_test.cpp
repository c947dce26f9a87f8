/*
 * Checks the form of generated UUIDs, that 100 of them all differ, and the error path, for which a
 * failing source is swapped in.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvik::util {
namespace {

// True for 36 lower-case characters in the 8-4-4-4-12 form with the version
// 4 and variant bits set.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Character 14 is the high half of byte 6 and character 19 that of byte 8, whose top bits 10
  // leave only 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(UUIDTest, VersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_TRUE(isUUIDv4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

Status failingSource(void*, size_t) { return Status::Error("getrandom: injected"); }

TEST(UUIDTest, FailingSourceGivesErrorNotId) {
  RandomSource prev = SetRandomSourceForTest(&failingSource);
  auto id = NewUUID();
  // Restored before the assertions, because a failed ASSERT leaves the test and the source is
  // shared by the whole process.
  SetRandomSourceForTest(prev);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "getrandom: injected");
  EXPECT_TRUE(NewUUID().has_value());
}

}  // namespace
}  // namespace quorvik::util

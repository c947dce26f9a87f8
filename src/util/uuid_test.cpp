#include "util/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorvik::util {
namespace {

TEST(UUIDTest, VersionFourLowerCaseHyphenated) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

Status failingSource(void*, size_t) { return Status::Error("getrandom: injected"); }

TEST(UUIDTest, FailingSourceGivesErrorNotId) {
  RandomSource prev = SetRandomSourceForTest(&failingSource);
  auto id = NewUUID();
  SetRandomSourceForTest(prev);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "getrandom: injected");
  EXPECT_TRUE(NewUUID().has_value());
}

}  // namespace
}  // namespace quorvik::util

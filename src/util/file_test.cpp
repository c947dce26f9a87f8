/*
 * Checks how sizes are worded and where ReadFile stops or refuses, using real files in a temporary
 * directory. Error texts are compared whole, so the wording is part of what these tests fix. The
 * bound table builds its expected message with SizeText, which ties that message to the first
 * test.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil/testutil.h"

namespace quorvik::util {
namespace {

TEST(FileTest, SizeText) {
  struct {
    size_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},        {1000, "1000 bytes"},       {1024, "1 KiB"},
      {65536, "64 KiB"},     {size_t{4} << 20, "4 MiB"}, {(size_t{1} << 20) + 1, "1048577 bytes"},
      {3 << 19, "1536 KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.want) << c.bytes;
}

// The limit is inclusive: 16 bytes pass with a limit of 16, and 17 fail.
TEST(FileTest, ReadFileKeepsToItsBound) {
  testutil::TempDir dir;
  struct {
    const char* name;
    size_t size;
    size_t limit;
    bool ok;
  } cases[] = {
      {"empty", 0, 16, true},
      {"at the bound", 16, 16, true},
      {"one past the bound", 17, 16, false},
      {"more than one read", 200000, 200000, true},
      {"far past the bound", 300000, 100000, false},
  };
  for (const auto& c : cases) {
    std::string path = dir.WriteFile(c.name, std::string(c.size, 'x'));
    Result<std::string> r = ReadFile(path, c.limit);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), "read " + path + ": file larger than " + SizeText(c.limit));
    }
  }
  // The default bound is the one config and companion files get.
  std::string big = dir.WriteFile("big", std::string(kMaxWholeFileBytes + 1, 'b'));
  // No limit is passed, so the expected "4 MiB" also fixes the value of kMaxWholeFileBytes.
  Result<std::string> r = ReadFile(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read " + big + ": file larger than 4 MiB");
}

// A FIFO would block a plain open until a writer comes, and /dev/zero
// never ends: both are refused at once.
TEST(FileTest, ReadFileRefusesSpecialFiles) {
  testutil::TempDir dir;
  std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first word of each message names the failing step: a directory is reported under "read",
  // the others under "open".
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir.Join("none"), "open " + dir.Join("none") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = ReadFile(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Callers can tell an absent file by its code, without matching the text.
  EXPECT_TRUE(ReadFile(dir.Join("none")).error().Is(ErrorCode::kNotFound));
}

}  // namespace
}  // namespace quorvik::util

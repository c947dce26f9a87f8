#include "packages/dpkg_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace quorvik::packages::dpkg {
namespace {

const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// The plain way: split on '\n', ListedPath, PathHash.
std::vector<std::pair<std::string, uint64_t>> plainPaths(const std::string& text) {
  std::vector<std::pair<std::string, uint64_t>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view path = ListedPath(std::string_view(text).substr(pos, nl - pos));
    if (!path.empty()) out.emplace_back(std::string(path), PathHash(path));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> scannedPaths(const std::string& text,
                                                           char slack_byte) {
  std::string buf = text + std::string(kBlockSlack, slack_byte);
  std::vector<std::pair<std::string, uint64_t>> out;
  ForEachListedPath(buf.data(), buf.data() + text.size(),
                    [&](std::string_view p, uint64_t h) { out.emplace_back(std::string(p), h); });
  return out;
}

// The one-pass scan must find the same paths with the same hashes as the
// plain way, for every length of the last word and every odd line.
TEST(DpkgIndexTest, ScanMatchesPlainParsing) {
  std::string text;
  for (int len = 1; len <= 70; ++len) {
    std::string path;
    for (int i = 0; i < len; ++i) path += static_cast<char>('a' + (i * 7 + len) % 26);
    text += kMd5 + "  " + path + "\n";
  }
  const char* odd[] = {
      "",                                     // empty line
      "short",                                // no separator
      "0123456789abcdef0123456789abcdef  ",   // no path
      "0123456789abcdef0123456789abcdef \n",  // one separator, then a line end
      "0123456789abcdef0123456789abcdef *usr/bin/star",
      "0123456789abcdef0123456789abcdef  /usr/bin/absolute",
      "0123456789abcdef0123456789abcdef  ./usr/bin/dotted",
      "0123456789abcdef0123456789abcdef  .hidden-at-top",
      "0123456789abcdef0123456789abcdef  usr/share/doc/crlf/copyright\r",
      "0123456789abcdef0123456789abcdef  \r",
      "0123456789abcdef0123456789abcdef  usr/lib/x86_64-linux-gnu/a path with spaces.so",
      "0123456789abcdef\n0123456789abcdef0123456789abcdef  usr/bin/after-a-broken-line",
      "0123456789abcdef0123456789abcdef  usr/lib/\xc3\xa9t\xc3\xa9/exactly-16-bytes",
  };
  for (const char* line : odd) text += std::string(line) + "\n";
  const auto want = plainPaths(text);
  ASSERT_EQ(want.size(), 70u + 8u);
  // What lies past the block must not matter, line ends included.
  EXPECT_EQ(scannedPaths(text, '\0'), want);
  EXPECT_EQ(scannedPaths(text, '\n'), want);
  EXPECT_EQ(scannedPaths(text, 'x'), want);
}

TEST(DpkgIndexTest, ReaderHandsOutWholeLinesAcrossItsBuffer) {
  testutil::TempDir dir;
  // Lines of every length up to 300 bytes until the file is three buffers
  // long, so that many lines straddle a refill; then a line longer than
  // the buffer (skipped), and a last line without its line end.
  std::vector<std::string> lines;
  std::string text;
  for (size_t i = 0; text.size() < 3 * LineReader::kBuffer; ++i) {
    std::string line = std::to_string(i) + ":" + std::string(i % 300, 'a' + i % 26);
    text += line + "\n";
    lines.push_back(line);
  }
  text += std::string(LineReader::kBuffer + 10, 'L') + "\n";
  text += "after-the-long-line\nlast-without-end";
  lines.push_back("after-the-long-line");
  lines.push_back("last-without-end");
  dir.WriteFile("list", text);

  LineReader reader;
  reader.SetDir(dir.path() + "/");
  std::vector<std::string> got;
  ASSERT_TRUE(
      reader.ForEachLine("list", 1 << 30, [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_EQ(got, lines);

  // Blocks: whole lines only, each ending in '\n'.
  size_t blocks = 0;
  bool whole = true;
  ASSERT_TRUE(reader.ForEachBlock("list", 1 << 30, [&](const char* b, const char* e) {
    ++blocks;
    whole = whole && e > b && e[-1] == '\n';
  }));
  EXPECT_TRUE(whole);
  EXPECT_GE(blocks, 4u);

  Status missing = reader.ForEachLine("absent", 1 << 30, [](std::string_view) {});
  EXPECT_TRUE(missing.Is(ErrorCode::kNotFound)) << missing.message();
  Status large = reader.ForEachLine("list", 1000, [](std::string_view) {});
  EXPECT_EQ(large.message(), "read " + dir.path() + "/list: too large");
}

// Every owner of a hash is found, in the order the keys were added, and
// nothing else, at sizes around the bucket steps.
TEST(DpkgIndexTest, KeyIndexFindsEveryOwnerInOrder) {
  std::mt19937_64 rng(7);
  for (size_t n : {0, 1, 2, 255, 256, 4096, 70000}) {
    KeyIndex index;
    std::vector<uint64_t> hashes;
    std::vector<std::pair<uint64_t, uint32_t>> added;
    for (size_t i = 0; i < n; ++i) {
      // Every fifth key reuses an earlier hash: a path several packages own.
      uint64_t h = (i % 5 == 4 && !hashes.empty()) ? hashes[rng() % hashes.size()] : rng();
      hashes.push_back(h);
      const auto pkg = static_cast<uint32_t>(rng() % 1000);
      index.Add(h, pkg);
      added.emplace_back(h, pkg);
    }
    index.Finish();
    ASSERT_EQ(index.size(), n);
    for (size_t i = 0; i < n; i += 1 + n / 500) {
      std::vector<uint32_t> want;
      for (const auto& [h, pkg] : added) {
        if (h >> 32 == hashes[i] >> 32) want.push_back(pkg);
      }
      std::vector<uint32_t> got;
      index.ForEachOwner(hashes[i], [&](uint32_t pkg) { got.push_back(pkg); });
      ASSERT_EQ(got, want) << "n " << n << " key " << i;
    }
    size_t stray = 0;
    index.ForEachOwner(0x5555555555555555ULL, [&](uint32_t) { ++stray; });
    EXPECT_EQ(stray, 0u);
    index.Clear();
    index.ForEachOwner(n > 0 ? hashes[0] : 0, [&](uint32_t) { ++stray; });
    EXPECT_EQ(stray, 0u);
  }
}

}  // namespace
}  // namespace quorvik::packages::dpkg

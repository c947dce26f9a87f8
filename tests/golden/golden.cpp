/*
 * Compares a text with a stored file byte for byte, or replaces the file when the environment asks
 * for it. Reading and writing build their paths in the same way under the test data directory. On
 * a mismatch the first differing byte is found, and the line around it is cut from both texts for
 * the message.
 */
#include "golden/golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvik::golden {

namespace {

std::string goldenPath(const std::string& rel) {
  return std::string(QUORVIK_TESTDATA_DIR) + "/golden/" + rel;
}

// Exactly "1" turns writing on; values such as "0" or "true" leave the comparison in force.
bool writing() {
  const char* v = std::getenv("QUORVIK_WRITE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

// The line holding byte `pos` of `text`, with its 1-based number.
std::string lineAt(const std::string& text, size_t pos, size_t* number) {
  // The search starts one byte before pos so that a line break at pos ends its own line: in "a\nb"
  // with pos 1 the line is "a".
  size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = (start == std::string::npos || pos == 0) ? 0 : start + 1;
  size_t end = text.find('\n', pos);
  if (end == std::string::npos) end = text.size();
  *number = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + start, '\n'));
  return text.substr(start, end - start);
}

}  // namespace

std::string ReadGolden(const std::string& rel) {
  std::ifstream in(goldenPath(rel), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ExpectGolden(const std::string& rel, const std::string& actual) {
  const std::string path = goldenPath(rel);
  if (writing()) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << actual;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    return;
  }
  // Checked first because ReadGolden gives empty text for a missing file, which would match an
  // empty actual.
  ASSERT_TRUE(std::filesystem::exists(path)) << "no golden file " << path;
  const std::string expected = ReadGolden(rel);
  if (expected == actual) return;
  size_t pos = 0;
  while (pos < expected.size() && pos < actual.size() && expected[pos] == actual[pos]) ++pos;
  size_t line = 0;
  std::string want = lineAt(expected, std::min(pos, expected.size()), &line);
  // Overwrites line with the same number, as both texts agree up to pos.
  std::string got = lineAt(actual, std::min(pos, actual.size()), &line);
  ADD_FAILURE() << rel << ": differs from byte " << pos << " (line " << line << ", "
                << expected.size() << " bytes expected, " << actual.size() << " written)\n"
                << "  expected: " << want << "\n"
                << "  actual:   " << got << "\n"
                << "whole expected:\n"
                << expected << "\nwhole actual:\n"
                << actual;
}

}  // namespace quorvik::golden

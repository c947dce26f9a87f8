// Golden files: the exact bytes of a text the agent stores, prints, logs or
// sends, kept under testdata/golden/ and compared byte for byte.
//
// To write the files afresh from what the code produces now (after a
// deliberate change of format only), run the test with
//   QUORVIK_WRITE_GOLDEN=1 ./build/tests/golden_test
// and review the diff of testdata/golden/ before committing it.
#pragma once

#include <string>

namespace quorvik::golden {

// Compares `actual` with the golden file at testdata/golden/<rel>, failing
// the test with the first differing line and byte when they differ; writes
// the file instead when QUORVIK_WRITE_GOLDEN=1.
void ExpectGolden(const std::string& rel, const std::string& actual);

// The golden file's bytes (for the round trips); empty when missing.
std::string ReadGolden(const std::string& rel);

}  // namespace quorvik::golden

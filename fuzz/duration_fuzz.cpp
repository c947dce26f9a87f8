// Duration text as config.yaml and the --learning-duration flag give it:
// any bytes must parse without a crash or an overflow, and what parses must
// print in a form that reads back as the same duration.
// Seeds: testdata/fuzz/duration_fuzz/.
//   ./duration_fuzz corpus/ testdata/fuzz/duration_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = quorvik::util::ParseDuration(text);
  if (!d) return 0;
  std::string printed = quorvik::util::FormatDuration(*d);
  auto again = quorvik::util::ParseDuration(printed);
  if (!again || *again != *d) __builtin_trap();
  return 0;
}

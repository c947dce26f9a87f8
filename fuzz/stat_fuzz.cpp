// ParseStat over arbitrary stat text. Seeds: testdata/fuzz/stat_fuzz/.
//   ./stat_fuzz corpus/ testdata/fuzz/stat_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = quorvik::collector::ParseStat(text);
  // Resident bytes are whole pages.
  if (f.rss_bytes % quorvik::collector::kPageSize != 0) __builtin_trap();
  auto cmd = quorvik::collector::JoinCmdline(text);
  if (cmd.size() > quorvik::collector::kMaxCmdline) __builtin_trap();
  return 0;
}

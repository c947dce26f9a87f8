// The five baseline readers over arbitrary text, as `baseline show`, the
// detector and the cloud stream read stored baselines. Whatever a reader
// accepts must write out as JSON that reads back and writes out the same.
// Seeds: testdata/fuzz/baseline_json_fuzz/.
//   ./baseline_json_fuzz corpus/ testdata/fuzz/baseline_json_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "baseline/records.h"

namespace {

template <typename Parse>
void roundTrip(std::string_view text, Parse parse) {
  auto rec = parse(text);
  if (!rec) return;
  std::string once = quorvik::baseline::ToJson(*rec);
  auto again = parse(once);
  if (!again) __builtin_trap();
  if (quorvik::baseline::ToJson(*again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quorvik::baseline;
  roundTrip(text, ParseProcessBaseline);
  roundTrip(text, ParseNetworkBaseline);
  roundTrip(text, ParseFilesystemBaseline);
  roundTrip(text, ParseCronBaseline);
  roundTrip(text, ParseUsersBaseline);
  return 0;
}

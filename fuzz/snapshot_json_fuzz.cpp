// The five snapshot readers over arbitrary text. Whatever a reader accepts
// must write out as JSON that reads back and writes out the same again, so
// a stored snapshot survives any number of read-write rounds. Seeds: the
// golden snapshots.
//   ./snapshot_json_fuzz corpus/ testdata/snapshots
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector/records.h"

namespace {

template <typename Parse>
void roundTrip(std::string_view text, Parse parse) {
  auto rec = parse(text);
  if (!rec) return;
  std::string once = quorvik::collector::ToJson(*rec);
  auto again = parse(once);
  if (!again) __builtin_trap();
  if (quorvik::collector::ToJson(*again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quorvik::collector;
  // Each reader also has a form that takes a kept parser, so the names
  // are wrapped to pick the plain one.
  roundTrip(text, [](std::string_view t) { return ParseProcessSnapshot(t); });
  roundTrip(text, [](std::string_view t) { return ParseNetworkSnapshot(t); });
  roundTrip(text, [](std::string_view t) { return ParseFilesystemSnapshot(t); });
  roundTrip(text, [](std::string_view t) { return ParseCronSnapshot(t); });
  roundTrip(text, [](std::string_view t) { return ParseUsersSnapshot(t); });
  return 0;
}

// config.yaml and the companion's config.yaml over arbitrary bytes: any
// document must decode or fail without a crash, and a configuration that
// decodes must be written by `init`'s writer into a document that reads
// back to the same record. Seeds: testdata/fuzz/config_yaml_fuzz/.
//   ./config_yaml_fuzz corpus/ testdata/fuzz/config_yaml_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

namespace {

// Defaults that depend on nothing of this machine.
const quorvik::config::Config& base() {
  static const quorvik::config::Config cfg = quorvik::config::DefaultIn(
      quorvik::config::PathEnv{"/nonexistent-root", "/home/fuzz", "", "", 1000});
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvik::config::DecodeKavrinConfig(text);
  auto cfg = quorvik::config::DecodeConfig(text, base());
  if (!cfg) return 0;
  auto doc = quorvik::config::EncodeConfig(*cfg);
  if (!doc) __builtin_trap();
  auto again = quorvik::config::DecodeConfig(*doc, base());
  if (!again || !(*again == *cfg)) __builtin_trap();
  return 0;
}

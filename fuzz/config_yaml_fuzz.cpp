// config.yaml and the companion's config.yaml over arbitrary bytes: any
// document must decode or fail without a crash, and a configuration that
// decodes from UTF-8 text must be written by `init`'s writer into a
// document that reads back to the same record. Bytes that are not UTF-8
// read as themselves in a plain scalar but not inside quotes, so for such
// input the writer may refuse; it must never hand out a document that
// reads back as something else. Seeds: testdata/fuzz/config_yaml_fuzz/.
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

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvik::config::DecodeKavrinConfig(text);
  auto cfg = quorvik::config::DecodeConfig(text, base());
  if (!cfg) return 0;
  auto doc = quorvik::config::EncodeConfig(*cfg);
  if (!doc) {
    if (isUtf8(text)) __builtin_trap();
    return 0;
  }
  auto again = quorvik::config::DecodeConfig(*doc, base());
  if (!again || !(*again == *cfg)) __builtin_trap();
  return 0;
}

// Authorized-keys lines: any bytes must parse without a crash, and a key
// found always has a recognised type and a 32-character fingerprint.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto k = quorvik::collector::ParseSSHKey(line);
  if (k && (!quorvik::collector::IsSSHKeyType(k->type) || k->fingerprint.size() != 32)) {
    std::abort();
  }
  return 0;
}

// Output of the login history: any bytes must parse without a crash, and no
// (user, source) pair is listed twice.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "collector/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> seen;
  for (const auto& l : quorvik::collector::ParseLastOutput(text)) {
    if (l.source_ip == "0.0.0.0" || !seen.insert(l.username + "|" + l.source_ip).second) {
      std::abort();
    }
  }
  return 0;
}

// Password-file lines: any bytes must parse without a crash, and a kept
// account is never a system account with a no-login shell.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto a = quorvik::collector::ParsePasswdLine(line);
  if (a && a->uid > 0 && a->uid < 1000 &&
      (a->shell == "/usr/sbin/nologin" || a->shell == "/bin/false" ||
       a->shell == "/sbin/nologin")) {
    std::abort();
  }
  return 0;
}

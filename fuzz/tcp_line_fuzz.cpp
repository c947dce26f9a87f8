// ParseTcpLine over arbitrary socket-table lines, in both tables. Seeds:
// testdata/fuzz/tcp_line_fuzz/ (one kernel line each).
//   ./tcp_line_fuzz corpus/ testdata/fuzz/tcp_line_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  for (std::string_view table : {"tcp", "tcp6"}) {
    auto parsed = quorvik::collector::ParseTcpLine(line, table);
    if (parsed && (parsed->local_address.empty() || parsed->remote_address.empty())) {
      __builtin_trap();
    }
  }
  return 0;
}

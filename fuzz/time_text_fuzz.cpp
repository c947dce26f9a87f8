// The time texts read back from the store and the state table: RFC 3339 and
// the stored column text. Any bytes must parse without a crash, and a time
// that parses must print in a form that reads back as the same instant.
// Seeds: testdata/fuzz/time_text_fuzz/.
//   ./time_text_fuzz corpus/ testdata/fuzz/time_text_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/timetext.h"
#include "util/timeutil.h"

namespace {

using quorvik::util::Time;

// Years outside 0000..9999 have no four-digit form to print back into.
bool printable(const Time& t) {
  auto c = quorvik::util::ToCivil(t);
  return c.year >= 0 && c.year <= 9999;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = quorvik::util::ParseRFC3339(text); t && printable(*t)) {
    auto again = quorvik::util::ParseRFC3339(quorvik::util::FormatRFC3339Nano(*t));
    if (!again || !again->Equal(*t)) __builtin_trap();
  }
  if (auto t = quorvik::storage::ParseTimeText(text); t && printable(*t)) {
    auto again = quorvik::storage::ParseStoredTime(quorvik::storage::FormatStoredTime(*t));
    if (!again || !again->Equal(*t)) __builtin_trap();
  }
  (void)quorvik::storage::ParseStoredTime(text);
  return 0;
}

// Messages from the cloud receiver, as the stream client reads them: any
// payload must decode or be refused without a crash, and an envelope that
// decodes must survive being written and read again. The stream URL split
// runs over the same bytes. Seeds: testdata/fuzz/stream_message_fuzz/.
//   ./stream_message_fuzz corpus/ testdata/fuzz/stream_message_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)quorvik::cloud::ParseStreamURL(payload);
  auto msg = quorvik::cloud::DecodeEnvelope(payload);
  if (!msg) return 0;
  std::string written = quorvik::cloud::EncodeEnvelope(msg->type, msg->data.value_or("null"));
  auto again = quorvik::cloud::DecodeEnvelope(written);
  if (!again || again->type != msg->type) __builtin_trap();
  if (again->data.value_or("null") != msg->data.value_or("null")) __builtin_trap();
  return 0;
}

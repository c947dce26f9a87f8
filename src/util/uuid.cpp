/*
 * Makes version 4 UUID text from 16 bytes of a swappable random source. The source sits in one
 * atomic function pointer, so it can be exchanged while other threads ask for identifiers.
 */
#include "util/uuid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace quorvik::util {

namespace {

Status kernelRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full.
  while (done < n) {
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::Wrap("getrandom", Status::FromErrno(errno));
    }
    done += static_cast<size_t>(got);
  }
  return Status();
}

std::atomic<RandomSource> g_source{&kernelRandom};

}  // namespace

RandomSource SetRandomSourceForTest(RandomSource source) {
  return g_source.exchange(source != nullptr ? source : &kernelRandom);
}

Result<std::string> NewUUID() {
  uint8_t b[16];
  Status s = g_source.load()(b, sizeof b);
  if (!s.ok()) return s;
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace quorvik::util

// SHA-256 through OpenSSL's EVP interface, incremental so that files are
// streamed rather than read whole. A hasher is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvik::util {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The 32-byte digest; the hasher must not be updated afterwards.
  std::array<uint8_t, 32> Final();

 private:
  void* ctx_;  // EVP_MD_CTX*
};

// Lower-case hexadecimal of `bytes`.
std::string HexLower(const uint8_t* bytes, size_t n);

}  // namespace quorvik::util

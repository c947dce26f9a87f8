// MD5 through OpenSSL's EVP interface, incremental so that files are
// streamed. Only for comparing content with records that other tools keep
// in MD5 (the package manager's file lists); never for anything that must
// resist a forger on its own. A hasher is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvik::util {

using Md5Digest = std::array<uint8_t, 16>;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::string_view data);
  // The 16-byte digest; the hasher must not be updated afterwards.
  Md5Digest Final();

 private:
  void* ctx_;  // EVP_MD_CTX*
};

// The digest written as 32 hexadecimal characters (either case); nullopt
// for any other text.
std::optional<Md5Digest> ParseMd5Hex(std::string_view hex);

}  // namespace quorvik::util

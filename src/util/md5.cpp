/*
 * Computes MD5 digests piece by piece over an OpenSSL context, and reads a digest back from its
 * hex text so that the two can be compared. The constructor readies the context, Update feeds it,
 * Final ends the digest, and the destructor frees the context.
 */
#include "util/md5.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace quorvik::util {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  // As with SHA-256: without a context or the digest nothing sensible can
  // be hashed, and both mean a broken process.
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
    std::abort();
  }
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Md5Digest Md5::Final() {
  Md5Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Md5Digest> ParseMd5Hex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Md5Digest out{};
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    // The -1 for a character that is not hexadecimal has to be caught before the shift below.
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a3" gives 10 << 4 | 3, which is 0xa3.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace quorvik::util

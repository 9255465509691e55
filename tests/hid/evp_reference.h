// Reference ciphers computed with OpenSSL's EVP interface, independent of the
// library's own DES code.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace hidtest {

// ECB over whole 8-byte blocks with the named cipher ("des-ede3-ecb" takes a
// 24-byte key, "des-ede-ecb" a 16-byte key).
inline std::vector<uint8_t> evp_ecb(const char *cipher, const uint8_t *key, const uint8_t *in,
                                    std::size_t n, bool encrypt) {
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (c == nullptr || ctx == nullptr) throw std::runtime_error("EVP cipher unavailable");
  std::vector<uint8_t> out(n + 16);
  int len1 = 0, len2 = 0;
  EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len1, in, static_cast<int>(n));
  EVP_CipherFinal_ex(ctx, out.data() + len1, &len2);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

inline std::array<uint8_t, 8> ede3_block(const uint8_t key[24], const uint8_t *in, bool encrypt) {
  const auto v = evp_ecb("des-ede3-ecb", key, in, 8, encrypt);
  std::array<uint8_t, 8> b{};
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

// The channel's wrap of a 63-byte body: seven ECB blocks, then the block over
// body bytes 55..62.
inline std::array<uint8_t, 63> reference_wrap(const uint8_t key[24], const uint8_t *body) {
  std::array<uint8_t, 63> b{};
  std::copy(body, body + 63, b.begin());
  for (int i = 0; i < 7; ++i) {
    const auto c = ede3_block(key, b.data() + 8 * i, true);
    std::copy(c.begin(), c.end(), b.begin() + 8 * i);
  }
  const auto f = ede3_block(key, b.data() + 55, true);
  std::copy(f.begin(), f.end(), b.begin() + 55);
  return b;
}

}  // namespace hidtest

// The token keeps to the single-block DES calls of the original firmware
// interface; OpenSSL 3 flags them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "channel_cipher.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/des.h>

namespace qksim {

namespace {

constexpr size_t kBodyOffset = 1;
constexpr size_t kFullBlocks = 7;
constexpr size_t kFinalBlockOffset = 55;  // within the body

struct Schedules {
  DES_key_schedule k1, k2;
  explicit Schedules(const Key16 &key) {
    DES_cblock b1, b2;
    std::copy(key.begin(), key.begin() + 8, b1);
    std::copy(key.begin() + 8, key.end(), b2);
    DES_set_key_unchecked(&b1, &k1);
    DES_set_key_unchecked(&b2, &k2);
    OPENSSL_cleanse(b1, sizeof b1);
    OPENSSL_cleanse(b2, sizeof b2);
  }
  ~Schedules() {
    OPENSSL_cleanse(&k1, sizeof k1);
    OPENSSL_cleanse(&k2, sizeof k2);
  }
  void block(uint8_t *p, bool encrypt) {
    DES_cblock in, out;
    std::copy(p, p + 8, in);
    DES_ecb3_encrypt(&in, &out, &k1, &k2, &k1, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::copy(out, out + 8, p);
  }
};

}  // namespace

void ecb3_blocks(const Key16 &key, uint8_t *data, size_t n, bool encrypt) {
  Schedules s(key);
  for (size_t off = 0; off + 8 <= n; off += 8) s.block(data + off, encrypt);
}

void wrap_body(const Key16 &key, Frame64 &frame) {
  Schedules s(key);
  uint8_t *body = frame.data() + kBodyOffset;
  for (size_t i = 0; i < kFullBlocks; ++i) s.block(body + 8 * i, true);
  s.block(body + kFinalBlockOffset, true);
}

void unwrap_body(const Key16 &key, Frame64 &frame) {
  Schedules s(key);
  uint8_t *body = frame.data() + kBodyOffset;
  s.block(body + kFinalBlockOffset, false);
  for (size_t i = 0; i < kFullBlocks; ++i) s.block(body + 8 * i, false);
}

}  // namespace qksim

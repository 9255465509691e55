// Wrapping of a 63-byte frame body and unwrapping of the session key.
#include "desen/channel_cipher.h"

#include <cstring>

#include <openssl/crypto.h>

#include "qktoken.h"

namespace qk {

void channel_wrap(ChannelSchedule &s, unsigned char body[kBodySize]) {
  for (std::size_t i = 0; i < kBodyWholeBlocks; ++i) {
    channel_block(s, body + i * kDesBlock, body + i * kDesBlock, true);
  }
  // The final block re-encrypts the last ciphertext byte of block 7 together
  // with the seven plaintext bytes that follow it, so it must come last.
  channel_block(s, body + kFinalBlockOffset, body + kFinalBlockOffset, true);
}

void channel_unwrap(ChannelSchedule &s, unsigned char body[kBodySize]) {
  // Exact inverse: undo the overlapping final block first.
  channel_block(s, body + kFinalBlockOffset, body + kFinalBlockOffset, false);
  for (std::size_t i = 0; i < kBodyWholeBlocks; ++i) {
    channel_block(s, body + i * kDesBlock, body + i * kDesBlock, false);
  }
}

namespace {

// The body always has 63 bytes; the length argument of the exported forms is
// kept for their signature only.
int transform_body(const unsigned char *in, unsigned char *out, const unsigned char key[24],
                   void (*op)(ChannelSchedule &, unsigned char *)) {
  ChannelSchedule s;
  channel_schedule_set(s, key);
  std::memmove(out, in, kBodySize);
  op(s, out);
  channel_schedule_wipe(s);
  return 1;
}

}  // namespace
}  // namespace qk

extern "C" int TDesEncrypt(const unsigned char *in, unsigned char *out, int /*length*/,
                           const unsigned char key[24]) {
  return qk::transform_body(in, out, key, qk::channel_wrap);
}

extern "C" int TDesDecrypt(const unsigned char *in, unsigned char *out, int /*length*/,
                           const unsigned char key[24]) {
  return qk::transform_body(in, out, key, qk::channel_unwrap);
}

extern "C" int TDesDecrypt2(const unsigned char *in, unsigned char *out, int length,
                            const unsigned char key[16]) {
  if (length <= 0) return 1;
  unsigned char key24[qk::kChannelKeySize];
  std::memcpy(key24, key, qk::kTransportKeySize);
  std::memcpy(key24 + qk::kTransportKeySize, key, qk::kDesBlock);  // K3 = K1
  qk::ChannelSchedule s;
  qk::channel_schedule_set(s, key24);
  OPENSSL_cleanse(key24, sizeof key24);
  // A length that is not a multiple of 8 is rounded up to whole blocks.
  const std::size_t blocks = static_cast<std::size_t>(length - 1) / qk::kDesBlock + 1;
  for (std::size_t i = 0; i < blocks; ++i) {
    qk::channel_block(s, in + i * qk::kDesBlock, out + i * qk::kDesBlock, false);
  }
  qk::channel_schedule_wipe(s);
  return 1;
}

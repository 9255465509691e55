// The single-block primitive of the channel: DES-EDE3 on one 8-byte block
// under a 24-byte key (three raw DES keys, parity ignored, no weak-key check).
#include "desen/channel_cipher.h"

#include <openssl/crypto.h>

#include "qktoken.h"

namespace qk {
namespace {

// OpenSSL's const_DES_cblock is not const-qualified.
const_DES_cblock *as_block(const unsigned char *p) {
  return reinterpret_cast<const_DES_cblock *>(const_cast<unsigned char *>(p));
}

}  // namespace

void channel_schedule_set(ChannelSchedule &s, const unsigned char key[kChannelKeySize]) {
  // Unchecked: the keys are raw bytes and weak keys are not refused.
  DES_set_key_unchecked(as_block(key), &s.k1);
  DES_set_key_unchecked(as_block(key + kDesBlock), &s.k2);
  DES_set_key_unchecked(as_block(key + 2 * kDesBlock), &s.k3);
}

void channel_schedule_wipe(ChannelSchedule &s) { OPENSSL_cleanse(&s, sizeof s); }

void channel_block(ChannelSchedule &s, const unsigned char in[kDesBlock],
                   unsigned char out[kDesBlock], bool encrypt) {
  DES_ecb3_encrypt(as_block(in), reinterpret_cast<DES_cblock *>(out),
                   &s.k1, &s.k2, &s.k3, encrypt ? DES_ENCRYPT : DES_DECRYPT);
}

}  // namespace qk

extern "C" void MY_ecb3_encrypt(const unsigned char in[8], unsigned char out[8],
                                const unsigned char key[24], int encrypt) {
  qk::ChannelSchedule s;
  qk::channel_schedule_set(s, key);
  qk::channel_block(s, in, out, encrypt != 0);
  qk::channel_schedule_wipe(s);
}

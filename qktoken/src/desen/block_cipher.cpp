// The single-block primitive of the channel: DES-EDE3 on one 8-byte block
// under a 24-byte key (three raw DES keys, parity ignored, no weak-key check).
#include "desen/block_cipher.h"

#include "qktoken.h"
#include "wiped.h"

namespace qk {
namespace {

// OpenSSL's const_DES_cblock is not const-qualified.
const_DES_cblock *as_block(const uint8_t *p) {
  return reinterpret_cast<const_DES_cblock *>(const_cast<uint8_t *>(p));
}

}  // namespace

void ChannelSchedule::set(ChannelKey key) {
  // Unchecked: the keys are raw bytes and weak keys are not refused.
  DES_set_key_unchecked(as_block(key.data()), &k1);
  DES_set_key_unchecked(as_block(key.data() + kDesBlock), &k2);
  DES_set_key_unchecked(as_block(key.data() + 2 * kDesBlock), &k3);
}

void ChannelSchedule::wipe() { qk::wipe(this, sizeof *this); }

void channel_block(ChannelSchedule &s, ConstBlock in, Block out, bool encrypt) {
  DES_ecb3_encrypt(as_block(in.data()), reinterpret_cast<DES_cblock *>(out.data()),
                   &s.k1, &s.k2, &s.k3, encrypt ? DES_ENCRYPT : DES_DECRYPT);
}

}  // namespace qk

extern "C" void MY_ecb3_encrypt(const unsigned char in[8], unsigned char out[8],
                                const unsigned char key[24], int encrypt) {
  qk::WipedSchedule s(qk::ChannelKey(key, qk::kChannelKeySize));
  qk::channel_block(s, qk::ConstBlock(in, qk::kDesBlock), qk::Block(out, qk::kDesBlock),
                    encrypt != 0);
}

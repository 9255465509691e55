// Wrapping of a 63-byte frame body and unwrapping of the session key.
#include "desen/channel_cipher.h"

#include <cstring>

#include "qktoken.h"
#include "wiped.h"

namespace qk {
namespace {

Block block_at(Body body, std::size_t offset) { return Block(body.data() + offset, kDesBlock); }

// The body's blocks in the order the wrap takes them.
template <typename Step>
void each_block(Body body, Step step) {
  for (std::size_t i = 0; i < kBodyWholeBlocks; ++i) step(block_at(body, i * kDesBlock));
}

}  // namespace

void channel_wrap(ChannelSchedule &s, Body body) {
  each_block(body, [&s](Block b) { channel_block(s, b, b, true); });
  // The final block re-encrypts the last ciphertext byte of block 7 together
  // with the seven plaintext bytes that follow it, so it must come last.
  const Block last = block_at(body, kFinalBlockOffset);
  channel_block(s, last, last, true);
}

void channel_unwrap(ChannelSchedule &s, Body body) {
  // Exact inverse: undo the overlapping final block first.
  const Block last = block_at(body, kFinalBlockOffset);
  channel_block(s, last, last, false);
  each_block(body, [&s](Block b) { channel_block(s, b, b, false); });
}

namespace {

// The body always has 63 bytes; the length argument of the exported forms is
// kept for their signature only.
int transform_body(const unsigned char *in, unsigned char *out, ChannelKey key,
                   void (*op)(ChannelSchedule &, Body)) {
  WipedSchedule s(key);
  std::memmove(out, in, kBodySize);
  op(s, Body(out, kBodySize));
  return 1;
}

}  // namespace
}  // namespace qk

extern "C" int TDesEncrypt(const unsigned char *in, unsigned char *out, int /*length*/,
                           const unsigned char key[24]) {
  return qk::transform_body(in, out, qk::ChannelKey(key, qk::kChannelKeySize), qk::channel_wrap);
}

extern "C" int TDesDecrypt(const unsigned char *in, unsigned char *out, int /*length*/,
                           const unsigned char key[24]) {
  return qk::transform_body(in, out, qk::ChannelKey(key, qk::kChannelKeySize), qk::channel_unwrap);
}

extern "C" int TDesDecrypt2(const unsigned char *in, unsigned char *out, int length,
                            const unsigned char key[16]) {
  using qk::kDesBlock;
  if (length <= 0) return 1;
  qk::Wiped<qk::kChannelKeySize> key24;
  std::memcpy(key24.data(), key, qk::kTransportKeySize);
  std::memcpy(key24.data() + qk::kTransportKeySize, key, kDesBlock);  // K3 = K1
  qk::WipedSchedule s(key24);
  // A length that is not a multiple of 8 is rounded up to whole blocks.
  const std::size_t blocks = static_cast<std::size_t>(length - 1) / kDesBlock + 1;
  for (std::size_t i = 0; i < blocks; ++i) {
    qk::channel_block(s, qk::ConstBlock(in + i * kDesBlock, kDesBlock),
                      qk::Block(out + i * kDesBlock, kDesBlock), false);
  }
  return 1;
}

// Frame cipher of the QK210 channel: two-key triple DES in ECB mode over the
// 63-byte body of a report (bytes 1..63; byte 0 always travels in the clear).
#pragma once

// The channel is defined on OpenSSL's single-block DES interface, which
// OpenSSL 3 marks as deprecated.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/des.h>

#include <cstddef>
#include <cstdint>

namespace qk {

inline constexpr std::size_t kDesBlock = 8;
inline constexpr std::size_t kChannelKeySize = 24;   // K1, K2, K3
inline constexpr std::size_t kTransportKeySize = 16; // K1, K2 (K3 = K1)

// Body layout: seven whole blocks, then a final block over body bytes 55..62
// that overlaps the last byte of block 7.
inline constexpr std::size_t kBodySize = 63;
inline constexpr std::size_t kBodyWholeBlocks = 7;
inline constexpr std::size_t kFinalBlockOffset = kBodySize - kDesBlock;  // 55

// The three DES key schedules of one 24-byte key, built once and reused for
// every block (same ciphertext as rebuilding them per block).
struct ChannelSchedule {
  DES_key_schedule k1, k2, k3;
};

void channel_schedule_set(ChannelSchedule &s, const unsigned char key[kChannelKeySize]);
void channel_schedule_wipe(ChannelSchedule &s);

// One block through DES-EDE3 (encrypt) or its inverse; in may equal out.
void channel_block(ChannelSchedule &s, const unsigned char in[kDesBlock],
                   unsigned char out[kDesBlock], bool encrypt);

// Wrap / unwrap a 63-byte body in place.
void channel_wrap(ChannelSchedule &s, unsigned char body[kBodySize]);
void channel_unwrap(ChannelSchedule &s, unsigned char body[kBodySize]);

}  // namespace qk

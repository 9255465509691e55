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
#include <span>

#include "protocol.h"

namespace qk {

// Body layout: seven whole blocks, then a final block over body bytes 55..62
// that overlaps the last byte of block 7.
inline constexpr std::size_t kBodySize = kFrameSize - 1;
inline constexpr std::size_t kBodyWholeBlocks = 7;
inline constexpr std::size_t kFinalBlockOffset = kBodySize - kDesBlock;  // 55

using ChannelKey = std::span<const uint8_t, kChannelKeySize>;
using Body = std::span<uint8_t, kBodySize>;
using Block = std::span<uint8_t, kDesBlock>;
using ConstBlock = std::span<const uint8_t, kDesBlock>;

// The three DES key schedules of one 24-byte key, built once and reused for
// every block (same ciphertext as rebuilding them per block). Plain data:
// the device table keeps one per entry and wipes it with the entry's keys.
struct ChannelSchedule {
  DES_key_schedule k1, k2, k3;

  void set(ChannelKey key);
  void wipe();
};

// A schedule for the length of one call: built from its key, wiped when it
// goes out of scope.
class WipedSchedule : public ChannelSchedule {
 public:
  explicit WipedSchedule(ChannelKey key) { set(key); }
  ~WipedSchedule() { wipe(); }
  WipedSchedule(const WipedSchedule &) = delete;
  WipedSchedule &operator=(const WipedSchedule &) = delete;
};

// One block through DES-EDE3 (encrypt) or its inverse; in may be out.
void channel_block(ChannelSchedule &s, ConstBlock in, Block out, bool encrypt);

// Wrap / unwrap a 63-byte body in place.
void channel_wrap(ChannelSchedule &s, Body body);
void channel_unwrap(ChannelSchedule &s, Body body);

}  // namespace qk

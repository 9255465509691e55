// The single-block primitive of the QK210 channel: DES-EDE3 on one 8-byte
// block under a 24-byte key, with the key schedules built once per key.
#pragma once

// The channel is defined on OpenSSL's single-block DES interface, which
// OpenSSL 3 marks as deprecated.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/des.h>

#include <cstdint>
#include <span>

#include "protocol.h"

namespace qk {

using ChannelKey = std::span<const uint8_t, kChannelKeySize>;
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

}  // namespace qk

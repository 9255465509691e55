// Frame cipher of the QK210 channel: two-key triple DES in ECB mode over the
// 63-byte body of a report (bytes 1..63; byte 0 always travels in the clear),
// block by block on the primitive of block_cipher.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "desen/block_cipher.h"
#include "protocol.h"

namespace qk {

// Body layout: seven whole blocks, then a final block over body bytes 55..62
// that overlaps the last byte of block 7.
inline constexpr std::size_t kBodySize = kFrameSize - 1;
inline constexpr std::size_t kBodyWholeBlocks = 7;
inline constexpr std::size_t kFinalBlockOffset = kBodySize - kDesBlock;  // 55

using Body = std::span<uint8_t, kBodySize>;

// Wrap / unwrap a 63-byte body in place.
void channel_wrap(ChannelSchedule &s, Body body);
void channel_unwrap(ChannelSchedule &s, Body body);

}  // namespace qk

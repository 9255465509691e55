// The token's side of the encrypted channel: two-key triple DES in ECB
// mode (keys K1, K2, K1 from a 16-byte key).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qksim {

using Key16 = std::array<uint8_t, 16>;
using Frame64 = std::array<uint8_t, 64>;

// n bytes (a multiple of 8) through DES-EDE3 ECB, block by block, in place.
void ecb3_blocks(const Key16 &key, uint8_t *data, size_t n, bool encrypt);

// Frame body (bytes 1..63): seven blocks over body bytes 0..55, then a
// final block over body bytes 55..62 (last when wrapping, first when
// unwrapping). Byte 0 is left alone.
void wrap_body(const Key16 &key, Frame64 &frame);
void unwrap_body(const Key16 &key, Frame64 &frame);

}  // namespace qksim

// Frame layout of the token's commands: the parameter ranges and unused
// bytes of every command (byte positions and codes: token_codes.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../common/token_codes.h"
#include "../common/token_records.h"

namespace qksim {

constexpr size_t kTdesChunkMax = 56;
constexpr uint8_t kRsaSlot = 1;          // the token's one key pair
constexpr uint8_t kRsaResultMarker = 1;  // byte 1 of RSA result frames

// The command's parameters are in range (a frame the token can carry out).
bool params_valid(const Frame64 &f);

// params_valid, and every byte the command does not use is zero: the test
// that tells a clear frame from a wrapped one after a clear log-off.
bool layout_valid(const Frame64 &f);

}  // namespace qksim

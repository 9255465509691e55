// The workload of the atomic-operation tests, run by worker processes and by
// threads at the same time on one token: RSA private-key operations, 3DES
// over several frames and whole writes and reads of the 6144-byte data area,
// every result checked independently of the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace reliability {

inline constexpr int kTdesSlot = 2;
inline constexpr std::array<uint8_t, 16> kTdesKey = {0x4A, 0x17, 0xC3, 0x5E, 0x92, 0x0B, 0x6D, 0xF1,
                                                      0x28, 0xB4, 0x7F, 0x3A, 0xE6, 0x51, 0x9C, 0x05};
inline constexpr int kTdesBytes = 120;  // frames of 56, 56 and 8 bytes
inline constexpr int kRsaBytes = 128;
inline constexpr int kAreaBytes = 6144;
// Exchanges of one round: 7 RSA frames, 3 3DES frames, 103 written and 103 read.
inline constexpr int kOperationExchangesPerRound = 7 + 3 + 2 * 103;

using Modulus = std::array<uint8_t, kRsaBytes>;  // most significant byte first

std::string to_hex(const uint8_t *bytes, std::size_t n);
bool from_hex(const std::string &text, uint8_t *out, std::size_t n);

// Runs `rounds` rounds as actor `actor` (0..255) on an open handle whose
// caller may write and use the private key. The token's key pair has the
// public exponent 65537 and the given modulus. Returns 0, or the first
// failing library code (-1 for a wrong result) with a description in *error.
int run_operations(int handle, int actor, int rounds, const Modulus &modulus, std::string *error);

}  // namespace reliability

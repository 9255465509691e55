// Layout of the 64-byte command and response frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "protocol.h"
#include "wiped.h"

namespace qk {

inline constexpr std::size_t kCodeByte = 0;    // command code out, status back
// Byte 1: a length (data area), key index (keys, HMAC-MD5, 3DES), PIN kind,
// LED state, the two retry counts, RSA slot, or the log-off flag.
inline constexpr std::size_t kParam1 = 1;
// Byte 2: high byte of the offset (data area), key type, message length
// (HMAC-MD5), key part (RSA key load), chunk length (3DES), or the retry flag.
inline constexpr std::size_t kParam2 = 2;
// Byte 3: low byte of the offset (data area), or the frame index of the
// commands of several frames (RSA, extended serial number).
inline constexpr std::size_t kParam3 = 3;
inline constexpr std::size_t kBodyOffset = 1;  // bytes 1..63 travel wrapped on a QK210

inline constexpr uint8_t kStatusSuccess = 0x8C;
inline constexpr uint8_t kStatusPinWrong = 0xF2;

// Command codes.
namespace cmd {
inline constexpr uint8_t kGenRandom = 0x3A;
inline constexpr uint8_t kLed = 0x3B;
inline constexpr uint8_t kRead = 0x3C;
inline constexpr uint8_t kWrite = 0x3D;
inline constexpr uint8_t kSetKey = 0x3E;
inline constexpr uint8_t kSetUserPin = 0x3F;
inline constexpr uint8_t kHmacMd5 = 0x40;
inline constexpr uint8_t kVerifyPin = 0x41;
inline constexpr uint8_t kLogOff = 0x42;
inline constexpr uint8_t kGetHsn = 0x43;
inline constexpr uint8_t kRetryCounts = 0x44;
inline constexpr uint8_t kGetPid = 0x46;
inline constexpr uint8_t kSessionKey = 0xA0;
inline constexpr uint8_t kCosVersion = 0xA1;
inline constexpr uint8_t kGetSnEx = 0xA2;
inline constexpr uint8_t kSetSnEx = 0xA3;
inline constexpr uint8_t kGenRsaKey = 0xA4;
inline constexpr uint8_t kSetRsaKey = 0xA5;
inline constexpr uint8_t kRsaPublic = 0xA6;
inline constexpr uint8_t kRsaPrivate = 0xA7;
inline constexpr uint8_t kTdesEncrypt = 0xA8;
inline constexpr uint8_t kTdesDecrypt = 0xA9;
}  // namespace cmd

// The bytes of one frame wherever they are (a Frame, a caller's buffer).
using FrameSpan = std::span<uint8_t, kFrameSize>;
using ConstFrameSpan = std::span<const uint8_t, kFrameSize>;

// A frame on the stack: starts as 64 zero bytes and is wiped when it goes out
// of scope, since frames carry PINs, keys and session keys.
struct Frame : Wiped<kFrameSize> {
  Frame() = default;
  explicit Frame(uint8_t code) { (*this)[kCodeByte] = code; }

  // Copies n bytes (n <= 60) into the data field.
  void put_data(const void *src, std::size_t n) { std::memcpy(data() + kDataOffset, src, n); }
  // Copies n bytes (n <= 60) out of the data field.
  void get_data(void *dst, std::size_t n) const { std::memcpy(dst, data() + kDataOffset, n); }
};

// Parameters that travel in one frame byte are sent as their low 8 bits.
constexpr uint8_t low8(int v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace qk

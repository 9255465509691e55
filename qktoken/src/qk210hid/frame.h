// Layout of the 64-byte command and response frames and of the two HID
// feature-report transfers that carry them.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qk {

inline constexpr std::size_t kFrameSize = 64;
inline constexpr std::size_t kCodeByte = 0;    // command code out, status back
inline constexpr std::size_t kParam1 = 1;
inline constexpr std::size_t kParam2 = 2;
inline constexpr std::size_t kParam3 = 3;      // frame index of multi-frame commands
inline constexpr std::size_t kDataOffset = 4;
inline constexpr std::size_t kDataSize = 60;
inline constexpr std::size_t kFrameBody = 1;   // bytes 1..63 travel wrapped on a QK210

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

// SET_REPORT / GET_REPORT of feature report 0 on interface 0.
namespace xfer {
inline constexpr int kInterface = 0;
inline constexpr int kSetReportType = 0x21;   // host to device, class, interface
inline constexpr int kSetReportRequest = 0x09;
inline constexpr int kGetReportType = 0xA1;   // device to host, class, interface
inline constexpr int kGetReportRequest = 0x01;
inline constexpr int kFeatureReport0 = 0x0300;
inline constexpr int kLength = static_cast<int>(kFrameSize);
inline constexpr int kTimeoutMs = 20000;
}  // namespace xfer

// A frame on the stack: starts as 64 zero bytes and is wiped when it goes out
// of scope, since frames carry PINs, keys and session keys.
struct Frame {
  std::array<uint8_t, kFrameSize> b{};

  Frame() = default;
  explicit Frame(uint8_t code) { b[kCodeByte] = code; }
  ~Frame() { OPENSSL_cleanse(b.data(), b.size()); }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;

  uint8_t *data() { return b.data(); }
  uint8_t &operator[](std::size_t i) { return b[i]; }
  uint8_t operator[](std::size_t i) const { return b[i]; }

  // Copies n bytes (n <= 60) into the data field.
  void put_data(const void *src, std::size_t n) { std::memcpy(b.data() + kDataOffset, src, n); }
  // Copies n bytes (n <= 60) out of the data field.
  void get_data(void *dst, std::size_t n) const { std::memcpy(dst, b.data() + kDataOffset, n); }
};

// Parameters that travel in one frame byte are sent as their low 8 bits.
constexpr uint8_t low8(int v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace qk

// The token's frames: byte positions, command codes and status bytes,
// shared by the daemon and qksim-ctl.
//
// The simulator keeps its own copy of these on purpose, apart from the
// library's protocol header: it plays the token's side, so a code the
// library gets wrong shows up as a disagreement with the token instead of
// being shared by both ends of every test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qksim {

namespace frame {
constexpr size_t kCode = 0;      // command going out, status coming back
constexpr size_t kParam1 = 1;
constexpr size_t kParam2 = 2;
constexpr size_t kParam3 = 3;    // frame index of multi-frame commands
constexpr size_t kData = 4;
constexpr size_t kDataSize = 60;
constexpr size_t kSize = 64;
}  // namespace frame

namespace cmd {
constexpr uint8_t kRandom = 0x3A, kLed = 0x3B, kRead = 0x3C, kWrite = 0x3D, kSetKey = 0x3E,
                  kSetUserPin = 0x3F, kHmacMd5 = 0x40, kVerifyPin = 0x41, kLogOff = 0x42,
                  kSerial = 0x43, kRetryCounts = 0x44, kPid = 0x46, kSessionKey = 0xA0,
                  kVersion = 0xA1, kReadExtSerial = 0xA2, kWriteExtSerial = 0xA3,
                  kRsaGenerate = 0xA4, kRsaLoad = 0xA5, kRsaPublic = 0xA6, kRsaPrivate = 0xA7,
                  kTdesEncrypt = 0xA8, kTdesDecrypt = 0xA9;
}  // namespace cmd

namespace status {
constexpr uint8_t kOk = 0x8C;
constexpr uint8_t kPinWrong = 0xF2;      // attempts left in the low nibble of byte 4
constexpr uint8_t kAccessDenied = 0xF4;
constexpr uint8_t kPinLocked = 0xF6;
constexpr uint8_t kInvalid = 0xF8;       // bad parameter, out of bounds, no key
constexpr uint8_t kUnsupported = 0xFE;   // unknown command; 0xA0 on the QK10
}  // namespace status

}  // namespace qksim

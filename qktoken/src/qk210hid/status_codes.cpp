// The mapping of the token's status byte to the library's error code.
#include <cstdint>

#include "qk210hid/frame.h"
#include "qktoken.h"

namespace {

struct StatusCode {
  uint8_t status;
  int code;
};

// Status 0xF2 (wrong PIN) is not listed: its code carries the attempts left.
constexpr StatusCode kStatusTable[] = {
    {0x8C, QK_OK},
    {0xEA, QK_ERR_DEVICE_EA},
    {0xEB, QK_ERR_DEVICE_EB},
    {0xED, QK_ERR_DEVICE_ED},
    {0xEE, QK_ERR_DEVICE_EE},
    {0xEF, QK_ERR_DEVICE_EF},
    {0xF0, QK_ERR_DEVICE_F0},
    {0xF1, QK_ERR_DEVICE_F1},
    {0xF3, QK_ERR_PID_NOT_SET},
    {0xF4, QK_ERR_ACCESS_DENIED},
    {0xF5, QK_ERR_DEVICE_F5},
    {0xF6, QK_ERR_PIN_LOCKED},
    {0xF7, QK_ERR_PIN_LOCKED},
    {0xF8, QK_ERR_INVALID_PARAMETER},
    {0xF9, QK_ERR_INVALID_PARAMETER},
    {0xFA, QK_ERR_INVALID_PARAMETER},
    {0xFB, QK_ERR_ACCESS_DENIED},
    {0xFE, QK_ERR_NOT_SUPPORTED},
};

}  // namespace

extern "C" int GetStatusCode(const unsigned char response[64]) {
  const uint8_t status = response[qk::kCodeByte];
  if (status == qk::kStatusPinWrong) {
    // Only the low four bits count: 0 attempts left reads as a locked PIN.
    return QK_ERR_PIN_LOCKED | (response[qk::kDataOffset] & 0x0F);
  }
  for (const StatusCode &s : kStatusTable) {
    if (s.status == status) return s.code;
  }
  return QK_ERR_UNKNOWN_STATUS;
}

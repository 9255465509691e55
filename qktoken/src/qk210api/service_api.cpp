// Token settings, secret keys and the token's small services: retry counts,
// key slots, random numbers, serial numbers, LED, HMAC-MD5, OS version.

#include <cstring>

#include "protocol.h"
#include "qk210api/registry.h"
#include "qktoken.h"
#include "wiped.h"

namespace {

constexpr unsigned char kMaxRetryCount = 15;  // one 4-bit half of a byte
constexpr unsigned char kMaxRetryFlag = 1;
constexpr std::size_t kMaxKeyText = qk::kHmacKeySize;  // the longest key
constexpr int kFirstKeySlot = 1;
constexpr int kMaxHmacMessage = 51;
constexpr int kLedOn = 0;
constexpr int kLedOff = 1;

bool valid_key_slot(int index) { return index >= kFirstKeySlot && index <= qk::kMaxKeyIndex; }

bool text_longer_than(const char *text, std::size_t limit) {
  return strnlen(text, limit + 1) > limit;
}

// Fetches a fixed-size answer into a local block and hands it over only on
// success, so a failed exchange leaves the caller's buffer alone.
template <std::size_t Size>
int fetch_block(int handle, unsigned char *out, int (*fetch)(int, unsigned char *)) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (out == nullptr) return QK_ERR_INVALID_PARAMETER;
  qk::Wiped<Size> block;
  const int rc = fetch(handle, block.data());
  if (rc == QK_OK) std::memcpy(out, block.data(), Size);
  return rc;
}

int switch_led(int handle, int state) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  return QK_LedCtrl(handle, state);
}

}  // namespace

extern "C" {

QK_EXPORT int qk_SetupToken(int handle, unsigned char countHigh, unsigned char countLow,
                            unsigned char flag, unsigned char reserved) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (reserved != 0) return QK_ERR_INVALID_PARAMETER;
  if (countHigh > kMaxRetryCount || countLow > kMaxRetryCount) return QK_ERR_INVALID_PARAMETER;
  if (flag > kMaxRetryFlag) return QK_ERR_INVALID_PARAMETER;
  return QK_SetToken(handle, countHigh, countLow, flag);
}

// The device layer sends 32 key bytes for HMAC-MD5 keys and 16 for the
// other types, whatever the text length; the caller supplies that many.
QK_EXPORT int qk_SetKeyEx(int handle, int keyType, int keyIndex, const char *key) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (key == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (text_longer_than(key, kMaxKeyText)) return QK_ERR_INVALID_PARAMETER;
  if (!valid_key_slot(keyIndex)) return QK_ERR_INVALID_PARAMETER;
  return QK_SetKeyEx(handle, keyType, keyIndex, reinterpret_cast<const unsigned char *>(key));
}

QK_EXPORT int qk_SetKey(int handle, int keyIndex, const char *key) {
  return qk_SetKeyEx(handle, QK_KEY_HMAC_MD5, keyIndex, key);
}

// Kept for programs written against older versions; the session key never
// leaves the library.
QK_EXPORT int qk_GetSessionKey(int /*handle*/) { return QK_OK; }

QK_EXPORT int qk_GenRandom(int handle, unsigned char random[16]) {
  return fetch_block<qk::kRandomSize>(handle, random, QK_GenRandom);
}

QK_EXPORT int qk_GetSN(int handle, unsigned char serial[8]) {
  return fetch_block<qk::kSerialSize>(handle, serial, QK_GetHSN);
}

QK_EXPORT int qk_TurnOnLED(int handle) { return switch_led(handle, kLedOn); }

QK_EXPORT int qk_TurnOffLED(int handle) { return switch_led(handle, kLedOff); }

QK_EXPORT int qk_HMAC_MD5(int handle, int keyIndex, int length, const char *message,
                          unsigned char digest[16]) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (!valid_key_slot(keyIndex)) return QK_ERR_INVALID_PARAMETER;
  if (message == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (text_longer_than(message, kMaxHmacMessage)) return QK_ERR_INVALID_PARAMETER;
  if (length < 0 || length > kMaxHmacMessage) return QK_ERR_INVALID_PARAMETER;
  if (digest == nullptr) return QK_ERR_INVALID_PARAMETER;
  return QK_MD5(handle, keyIndex, length, reinterpret_cast<const unsigned char *>(message),
                digest);
}

QK_EXPORT int qk_GetSNEx(int handle, char *out, int *length) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (out == nullptr || length == nullptr) return QK_ERR_INVALID_PARAMETER;
  return QK_GetSNEx(handle, out, length);
}

QK_EXPORT int qk_SetSNEx(int handle, const char *data, int length) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (data == nullptr) return QK_ERR_INVALID_PARAMETER;
  return QK_SetSNEx(handle, data, length);
}

QK_EXPORT int qk_GetVersion(int handle, unsigned short *version) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (version == nullptr) return QK_ERR_INVALID_PARAMETER;
  return QK_GetCOSVersion(handle, version);
}

}  // extern "C"

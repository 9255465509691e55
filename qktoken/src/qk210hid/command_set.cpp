// One function per token command: random numbers, LED, data area, keys,
// PINs, serial numbers, retry counts, HMAC-MD5, version, extended serial.
#include <cstring>

#include "internal.h"
#include "protocol.h"
#include "qk210hid/command.h"
#include "qk210hid/frame.h"
#include "qktoken.h"

namespace qk {
namespace {

// Sent in the second parameter byte of the retry-count command, apart from the two counts, which
// fill the first.
constexpr uint8_t kRetryFlagBit = 0x80;
// The extended serial number travels in two frames of one data field each.
constexpr int kSnExFrames = 2;
constexpr std::size_t kSnExSize = kSnExFrames * kDataSize;  // 120

// Zero is a legal length. The upper bound, 60, is what one frame's data field holds, so callers
// check this before put_data or get_data.
bool bad_data_length(int length) { return length < 0 || length > static_cast<int>(kDataSize); }

// Data-area commands carry the length in byte 1 and the offset high byte first.
void put_area_address(Frame &f, unsigned short offset, int length) {
  // Example: offset 0x0123 with length 16 gives the parameter bytes 0x10, 0x01, 0x23.
  f[kParam1] = low8(length);
  f[kParam2] = static_cast<uint8_t>(offset >> 8);
  f[kParam3] = static_cast<uint8_t>(offset & 0xFF);
}

// A command without parameters whose answer's first n data bytes go to out.
int query(int handle, uint8_t code, void *out, std::size_t n) {
  // The handle is checked before the pointer, so a handle outside the table gives the same code
  // even when out is null. On a failed exchange out stays untouched.
  if (int rc = check_handle(handle)) return rc;
  if (out == nullptr) return QK_ERR_INVALID_PARAMETER;
  Frame command(code);
  Frame response;
  const int rc = command_report(handle, command, response);
  if (rc == QK_OK) response.get_data(out, n);
  return rc;
}

// keyType alone decides how many bytes are read from key, 32 for HMAC-MD5 and 16 otherwise;
// typeByte is what the token sees. They are separate because QK_SetKey sends type byte 0 while
// QK_SetKeyEx sends the type itself. The callers have checked handle and key.
int set_key_frame(int handle, int keyType, int keyIndex, const unsigned char *key, uint8_t typeByte) {
  Frame command(cmd::kSetKey);
  command[kParam1] = low8(keyIndex);
  command[kParam2] = typeByte;
  command.put_data(key, keyType == QK_KEY_HMAC_MD5 ? kHmacKeySize : kOtherKeySize);
  Frame response;
  return command_report(handle, command, response);
}

// Shared by setting and verifying: both send a kind byte and a PIN of kPinSize raw bytes, not
// hexadecimal text. The result is the exchange's code, as the answer's data is not read.
int pin_command(int handle, uint8_t code, uint8_t kind, const unsigned char *pin) {
  if (int rc = check_handle(handle)) return rc;
  if (pin == nullptr) return QK_ERR_INVALID_PARAMETER;
  Frame command(code);
  command[kParam1] = kind;
  command.put_data(pin, kPinSize);
  Frame response;
  return command_report(handle, command, response);
}

}  // namespace
}  // namespace qk

using namespace qk;

extern "C" int QK_GenRandom(int handle, unsigned char random[16]) {
  return query(handle, cmd::kGenRandom, random, kRandomSize);
}

// qk_TurnOnLED passes 0 and qk_TurnOffLED passes 1, so the state is not a plain "on" flag.
extern "C" int QK_LedCtrl(int handle, int state) {
  if (int rc = check_handle(handle)) return rc;
  Frame command(cmd::kLed);
  command[kParam1] = low8(state);
  Frame response;
  return command_report(handle, command, response);
}

extern "C" int QK_Read(int handle, unsigned short offset, int length, unsigned char *buffer) {
  if (int rc = check_handle(handle)) return rc;
  if (buffer == nullptr || bad_data_length(length)) return QK_ERR_INVALID_PARAMETER;
  Frame command(cmd::kRead);
  put_area_address(command, offset, length);
  Frame response;
  const int rc = command_report(handle, command, response);
  // Copies the length asked for, so buffer must hold that many bytes; the answer carries no count
  // that is looked at here.
  if (rc == QK_OK) response.get_data(buffer, static_cast<std::size_t>(length));
  return rc;
}

// A length of 0 still sends a frame, and data must not be null even then.
extern "C" int QK_Write(int handle, unsigned short offset, int length, const unsigned char *data) {
  if (int rc = check_handle(handle)) return rc;
  if (data == nullptr || bad_data_length(length)) return QK_ERR_INVALID_PARAMETER;
  Frame command(cmd::kWrite);
  put_area_address(command, offset, length);
  command.put_data(data, static_cast<std::size_t>(length));
  Frame response;
  return command_report(handle, command, response);
}

// Unlike QK_SetKeyEx, this passes the index on without a range check, and only its low byte
// travels.
extern "C" int QK_SetKey(int handle, int keyIndex, const unsigned char key[32]) {
  if (int rc = check_handle(handle)) return rc;
  if (key == nullptr) return QK_ERR_INVALID_PARAMETER;
  return set_key_frame(handle, QK_KEY_HMAC_MD5, keyIndex, key, 0);
}

extern "C" int QK_SetKeyEx(int handle, int keyType, int keyIndex, const unsigned char *key) {
  if (int rc = check_handle(handle)) return rc;
  if (keyIndex < 0) return QK_ERR_INVALID_PARAMETER;
  // Slot 0 and slots above kMaxKeyIndex have codes of their own, so these tests must stay ahead of
  // the key test for callers to see them.
  if (keyIndex == 0) return QK_ERR_KEY_INDEX_ZERO;
  if (keyIndex > kMaxKeyIndex) return QK_ERR_KEY_INDEX_TOO_LARGE;
  if (key == nullptr) return QK_ERR_INVALID_PARAMETER;
  return set_key_frame(handle, keyType, keyIndex, key, low8(keyType));
}

extern "C" int QK_SetUserPIN(int handle, const unsigned char pin[8]) {
  return pin_command(handle, cmd::kSetUserPin, 0, pin);
}

extern "C" int QK_VerifyPIN(int handle, int pinKind, const unsigned char pin[8]) {
  return pin_command(handle, cmd::kVerifyPin, low8(pinKind), pin);
}

extern "C" int QK_MD5(int handle, int keyIndex, int length, const unsigned char *message,
                      unsigned char digest[16]) {
  if (int rc = check_handle(handle)) return rc;
  // The limit here is the frame's 60 bytes; qk_HMAC_MD5 stops earlier, at 51.
  if (message == nullptr || digest == nullptr || bad_data_length(length)) {
    return QK_ERR_INVALID_PARAMETER;
  }
  Frame command(cmd::kHmacMd5);
  command[kParam1] = low8(keyIndex);
  command[kParam2] = low8(length);
  command.put_data(message, static_cast<std::size_t>(length));
  Frame response;
  const int rc = command_report(handle, command, response);
  if (rc == QK_OK) response.get_data(digest, kDigestSize);
  return rc;
}

extern "C" int QK_GetHSN(int handle, unsigned char serial[8]) {
  return query(handle, cmd::kGetHsn, serial, kSerialSize);
}

extern "C" int QK_SetToken(int handle, unsigned char countHigh, unsigned char countLow,
                           unsigned char flag) {
  if (int rc = check_handle(handle)) return rc;
  Frame command(cmd::kRetryCounts);
  // Both counts share one byte: 3 and 5 travel as 0x35. A low count above 15 would spill into the
  // high half; qk_SetupToken refuses such values before calling.
  command[kParam1] = low8(countHigh << 4 | countLow);
  command[kParam2] = flag == 1 ? kRetryFlagBit : 0;
  Frame response;
  return command_report(handle, command, response);
}

extern "C" int QK_GetCOSVersion(int handle, unsigned short *version) {
  unsigned char v[2] = {};
  // A null version is handed on as a null out, so query reports it after its handle check and v is
  // never filled. QK_OK therefore implies that version can be written.
  const int rc = query(handle, cmd::kCosVersion, version == nullptr ? nullptr : v, sizeof v);
  if (rc == QK_OK) *version = version_from_bytes(v);
  return rc;
}

// On entry *length is the room in out, on return the number of bytes copied. No terminating zero
// is added, so callers must go by *length.
extern "C" int QK_GetSNEx(int handle, void *out, int *length) {
  if (int rc = check_handle(handle)) return rc;
  if (out == nullptr || length == nullptr || *length < 0) return QK_ERR_INVALID_PARAMETER;
  const OperationHold hold(handle);  // both halves of one text
  if (hold.error() != 0) return hold.error();
  unsigned char text[kSnExSize];
  for (int i = 0; i < kSnExFrames; ++i) {
    Frame command(cmd::kGetSnEx);
    command[kParam3] = low8(i);
    Frame response;
    // The halves are gathered in text first, so a failure in either frame leaves out and *length
    // as they were.
    if (int rc = command_report(handle, command, response)) return rc;
    response.get_data(text + static_cast<std::size_t>(i) * kDataSize, kDataSize);
  }
  // A text of all 120 bytes has no zero, hence the bounded search. With 80 characters stored and
  // room for 50, n becomes 50 and the rest is dropped without an error.
  std::size_t n = strnlen(reinterpret_cast<const char *>(text), kSnExSize);
  if (static_cast<std::size_t>(*length) < n) n = static_cast<std::size_t>(*length);
  *length = static_cast<int>(n);
  std::memcpy(out, text, n);
  return QK_OK;
}

extern "C" int QK_SetSNEx(int handle, const void *data, int length) {
  if (int rc = check_handle(handle)) return rc;
  if (data == nullptr || length < 0) return QK_ERR_INVALID_PARAMETER;
  // Keeps frames of other threads and processes from falling between the two halves.
  const OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  const auto *bytes = static_cast<const unsigned char *>(data);
  // Anything past 120 bytes is cut off silently, which also keeps the loop to two frames.
  int rest = length < static_cast<int>(kSnExSize) ? length : static_cast<int>(kSnExSize);
  int i = 0;
  do {  // at least one frame, also for an empty text
    Frame command(cmd::kSetSnEx);
    command[kParam3] = low8(i);
    // Example: length 70 sends 60 bytes in frame 0 and 10 in frame 1; length 60 sends frame 0
    // alone.
    const int n = rest < static_cast<int>(kDataSize) ? rest : static_cast<int>(kDataSize);
    command.put_data(bytes + static_cast<std::size_t>(i) * kDataSize, static_cast<std::size_t>(n));
    Frame response;
    if (int rc = command_report(handle, command, response)) return rc;
    // May go below zero after a short last frame (10 - 60 = -50), so the loop tests for rest > 0
    // and rest must stay signed.
    rest -= static_cast<int>(kDataSize);
    ++i;
  } while (rest > 0);
  return QK_OK;
}

// Discovery, opening and closing, login and PIN management.

#include <openssl/crypto.h>
#include <unistd.h>

#include "internal.h"
#include "qk210api/hex_text.h"
#include "qk210api/registry.h"
#include "qktoken.h"

namespace {

using qk::api::kPidBytes;
using qk::api::kPidTextLength;
using qk::api::kPinBytes;
using qk::api::kPinTextLength;

// PINs travel through the stack only; this wipes them on every way out.
struct PinBuffer {
  unsigned char bytes[kPinBytes] = {};
  PinBuffer() = default;
  PinBuffer(const PinBuffer &) = delete;
  PinBuffer &operator=(const PinBuffer &) = delete;
  ~PinBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool valid_pid_text(const char *text) {
  return text != nullptr && qk::api::has_length(text, kPidTextLength) &&
         qk::api::hex_digits(text, kPidTextLength);
}

bool valid_pin_text(const char *text) {
  return text != nullptr && qk::api::has_length(text, kPinTextLength) &&
         qk::api::hex_digits(text, kPinTextLength);
}

// Verify a PIN of the given kind, then install new_pin as the user PIN, with
// no frame of anybody else in between.
int verify_then_set_user_pin(int handle, int kind, const unsigned char *pin,
                             const unsigned char *new_pin) {
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  const int rc = QK_VerifyPIN(handle, kind, pin);
  if (rc != QK_OK) return rc;
  return QK_SetUserPIN(handle, new_pin);
}

}  // namespace

extern "C" {

QK_EXPORT int qk_FindToken(const char *pidText, int *count) {
  if (!valid_pid_text(pidText)) return QK_ERR_INVALID_PARAMETER;
  if (count == nullptr) return QK_ERR_INVALID_PARAMETER;
  unsigned char pid[kPidBytes];
  qk::api::hex_to_bytes(pidText, kPidBytes, pid);
  if (const int rc = qk::api::prepare_discovery()) return rc;
  return QK_Find(pid, count);
}

QK_EXPORT int qk_OpenToken(int *handle, const char *pidText, int index) {
  if (handle == nullptr || pidText == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (!qk::api::has_length(pidText, kPidTextLength)) return QK_ERR_INVALID_PARAMETER;
  if (index <= 0) return QK_ERR_INVALID_PARAMETER;
  if (!qk::api::hex_digits(pidText, kPidTextLength)) return QK_ERR_INVALID_PARAMETER;
  unsigned char pid[kPidBytes];
  qk::api::hex_to_bytes(pidText, kPidBytes, pid);
  const auto caller = static_cast<uint32_t>(getpid());
  const int rc = QK_Open(index - 1, handle, pid);
  if (rc != QK_OK) return rc;
  return AddThread(*handle, caller);
}

// The device is closed only when no process of this one's registry is left
// on the handle; the others keep using it.
QK_EXPORT int qk_CloseToken(int handle) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  bool row_left_empty = false;
  if (const int rc = qk::api::remove_caller(handle, &row_left_empty)) return rc;
  if (!row_left_empty) return QK_OK;
  return QK_CloseHandle(handle);
}

// Only the first 16 characters count; a shorter text fails at its zero.
QK_EXPORT int qk_Verify(int handle, unsigned int pinKind, const char *pinText) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (pinText == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (pinKind > QK_PIN_SO) return QK_ERR_INVALID_PARAMETER;
  if (!qk::api::hex_digits(pinText, kPinTextLength)) return QK_ERR_INVALID_PARAMETER;
  PinBuffer pin;
  qk::api::hex_to_bytes(pinText, kPinBytes, pin.bytes);
  return QK_VerifyPIN(handle, static_cast<int>(pinKind), pin.bytes);
}

QK_EXPORT int qk_ResetPIN(int handle, const char *soPinText) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (!valid_pin_text(soPinText)) return QK_ERR_INVALID_PARAMETER;
  PinBuffer default_pin;
  if (!qk::settings_default_user_pin(default_pin.bytes)) return QK_ERR_INVALID_PARAMETER;
  PinBuffer so_pin;
  qk::api::hex_to_bytes(soPinText, kPinBytes, so_pin.bytes);
  return verify_then_set_user_pin(handle, QK_PIN_SO, so_pin.bytes, default_pin.bytes);
}

QK_EXPORT int qk_ChangeUserPIN(int handle, const char *oldPinText, const char *newPinText) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (oldPinText == nullptr || newPinText == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (!qk::api::has_length(oldPinText, kPinTextLength) ||
      !qk::api::has_length(newPinText, kPinTextLength)) {
    return QK_ERR_INVALID_PARAMETER;
  }
  for (std::size_t i = 0; i < kPinTextLength; ++i) {
    if (!qk::api::is_hex_digit(oldPinText[i]) || !qk::api::is_hex_digit(newPinText[i])) {
      return QK_ERR_INVALID_PARAMETER;
    }
  }
  PinBuffer old_pin;
  PinBuffer new_pin;
  qk::api::hex_to_bytes(oldPinText, kPinBytes, old_pin.bytes);
  qk::api::hex_to_bytes(newPinText, kPinBytes, new_pin.bytes);
  return verify_then_set_user_pin(handle, QK_PIN_USER, old_pin.bytes, new_pin.bytes);
}

QK_EXPORT int qk_ResetSecurityState(int handle) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  return QK_LogOff(handle, 0);
}

QK_EXPORT int qk_LogOff(int handle) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  return QK_LogOff(handle, 1);
}

}  // extern "C"

// Discovery, opening and closing, login and PIN management.

#include <unistd.h>

#include "hex.h"
#include "internal.h"
#include "protocol.h"
#include "qk210api/hex_text.h"
#include "qk210api/registry.h"
#include "qktoken.h"
#include "wiped.h"

namespace {

using qk::api::kPidTextLength;

using Pid = uint8_t[qk::kPidSize];
// PINs travel through the stack only, wiped on every way out.
using Pin = qk::Wiped<qk::kPinSize>;

// A text of exactly 2 * out.size() hexadecimal digits, into out.
bool parse_text(const char *text, std::span<uint8_t> out) {
  return text != nullptr && qk::api::has_length(text, 2 * out.size()) && qk::parse_hex(text, out);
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
  Pid pid;
  if (!parse_text(pidText, pid)) return QK_ERR_INVALID_PARAMETER;
  if (count == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (const int rc = qk::api::prepare_discovery()) return rc;
  return QK_Find(pid, count);
}

QK_EXPORT int qk_OpenToken(int *handle, const char *pidText, int index) {
  if (handle == nullptr || pidText == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (!qk::api::has_length(pidText, kPidTextLength)) return QK_ERR_INVALID_PARAMETER;
  if (index <= 0) return QK_ERR_INVALID_PARAMETER;
  Pid pid;
  if (!qk::parse_hex(pidText, pid)) return QK_ERR_INVALID_PARAMETER;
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
  Pin pin;
  if (!qk::parse_hex(pinText, pin.span())) return QK_ERR_INVALID_PARAMETER;
  return QK_VerifyPIN(handle, static_cast<int>(pinKind), pin.data());
}

QK_EXPORT int qk_ResetPIN(int handle, const char *soPinText) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  Pin so_pin;
  if (!parse_text(soPinText, so_pin.span())) return QK_ERR_INVALID_PARAMETER;
  Pin default_pin;
  if (!qk::settings_default_user_pin(default_pin)) return QK_ERR_INVALID_PARAMETER;
  return verify_then_set_user_pin(handle, QK_PIN_SO, so_pin.data(), default_pin.data());
}

QK_EXPORT int qk_ChangeUserPIN(int handle, const char *oldPinText, const char *newPinText) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  Pin old_pin;
  Pin new_pin;
  if (!parse_text(oldPinText, old_pin.span()) || !parse_text(newPinText, new_pin.span())) {
    return QK_ERR_INVALID_PARAMETER;
  }
  return verify_then_set_user_pin(handle, QK_PIN_USER, old_pin.data(), new_pin.data());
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

#include "token.h"

#include <algorithm>
#include <cstring>

#include "device_errors.h"
#include "hex.h"
#include "qktoken.h"
#include "wiped.h"

namespace qkp11 {
namespace {

bool is_hex(CK_UTF8CHAR c) { return qk::hex_value(static_cast<char>(c)) >= 0; }

// A PIN text checked by check_pin_text, as the zero-terminated text the
// library takes; wiped when it goes.
class PinText {
 public:
  explicit PinText(const CK_UTF8CHAR *pin) { std::memcpy(text_.data(), pin, kPinTextLength); }
  const char *c_str() const { return reinterpret_cast<const char *>(text_.data()); }

 private:
  qk::Wiped<kPinTextLength + 1> text_;   // zero-terminated: it starts all zero
};

}  // namespace

CK_RV check_pin_text(const CK_UTF8CHAR *pin, CK_ULONG length) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  if (length != kPinTextLength) return CKR_PIN_LEN_RANGE;
  if (!std::all_of(pin, pin + length, is_hex)) return CKR_PIN_INVALID;
  return CKR_OK;
}

void PinCounter::note(int rc) {
  if (rc == QK_OK) {
    *this = PinCounter{};
  } else if (rc == QK_ERR_PIN_LOCKED) {
    locked = true;
  } else if (QK_IS_PIN_WRONG(rc)) {
    count_low = true;
    final_try = QK_PIN_ATTEMPTS_LEFT(rc) == 1;
  }
}

Token::~Token() { log_out(); }

CK_RV Token::log_in(Login kind, const CK_UTF8CHAR *pin, CK_ULONG length,
                    const std::function<CK_RV()> &while_logged_in) {
  const CK_RV format = check_pin_text(pin, length);
  // C_Login knows neither CKR_PIN_INVALID nor CKR_PIN_LEN_RANGE: a PIN that
  // cannot be right is incorrect (and never sent).
  if (format == CKR_PIN_INVALID || format == CKR_PIN_LEN_RANGE) return CKR_PIN_INCORRECT;
  if (format != CKR_OK) return format;
  const PinText text(pin);
  const Transaction transaction(handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  LoginScope scope(transaction, kind == Login::kSo ? PinKind::kSo : PinKind::kUser, text.c_str());
  counter(kind).note(scope.status());
  if (scope.status() != QK_OK) return ckr_from_device(scope.status());
  // The PIN verified is the current one as of this epoch: read under the
  // same lock as the verification, no change can come in between.
  uint32_t epoch = 0;
  const bool epoch_known = kind == Login::kUser && read_pin_epoch(serial.data(), epoch) == QK_OK;
  CK_RV rv = CKR_OK;
  if (while_logged_in) {
    rv = while_logged_in();
    if (rv != CKR_DEVICE_REMOVED) rv = CKR_OK;
  }
  const int reset = scope.finish();
  if (rv == CKR_OK) rv = ckr_from_device(reset);
  if (rv != CKR_OK) return rv;
  const int cell = vault_.store(text.c_str(), kPinTextLength);
  if (cell < 0) return CKR_HOST_MEMORY;
  pin_cell_ = cell;
  login_ = kind;
  pin_epoch_ = epoch;
  epoch_known_ = epoch_known;
  return CKR_OK;
}

void Token::log_out() {
  vault_.release(pin_cell_);
  pin_cell_ = -1;
  login_ = Login::kNone;
  epoch_known_ = false;
}

bool Token::pin_changed_elsewhere() const {
  uint32_t now = 0;
  return login_ == Login::kUser && epoch_known_ &&
         read_pin_epoch(serial.data(), now) == QK_OK && now != pin_epoch_;
}

CK_FLAGS Token::pin_flags() const {
  CK_FLAGS flags = 0;
  if (user_pin_.count_low) flags |= CKF_USER_PIN_COUNT_LOW;
  if (user_pin_.final_try) flags |= CKF_USER_PIN_FINAL_TRY;
  if (user_pin_.locked) flags |= CKF_USER_PIN_LOCKED;
  if (so_pin_.count_low) flags |= CKF_SO_PIN_COUNT_LOW;
  if (so_pin_.final_try) flags |= CKF_SO_PIN_FINAL_TRY;
  if (so_pin_.locked) flags |= CKF_SO_PIN_LOCKED;
  return flags;
}

CK_RV Token::login_failure(const LoginScope &scope) {
  if (!scope.pin_refused()) return ckr_from_device(scope.status());
  counter(login_).note(scope.status());
  log_out();
  return CKR_USER_NOT_LOGGED_IN;
}

CK_RV Token::logged_in(Login needed, const std::function<CK_RV()> &work) {
  if (login_ == Login::kNone || (needed != Login::kNone && login_ != needed)) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  const Transaction transaction(handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  if (pin_changed_elsewhere()) {
    // Changed through another of our programs: the cached PIN is old, and
    // sending it would cost an attempt.
    log_out();
    return CKR_USER_NOT_LOGGED_IN;
  }
  LoginScope scope(transaction, login_kind(), cached_pin());
  if (scope.status() != QK_OK) return login_failure(scope);
  // What the work did stands, also when the reset after it fails (a token
  // pulled out then has lost its login anyway).
  const CK_RV rv = work();
  scope.finish();
  return rv;
}

CK_RV Token::init_user_pin(const CK_UTF8CHAR *pin, CK_ULONG length) {
  if (login_ != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
  const CK_RV format = check_pin_text(pin, length);
  if (format != CKR_OK) return format;
  const PinText text(pin);
  return logged_in(Login::kSo, [&] {
    uint32_t epoch = 0;
    int rc = bump_pin_epoch(serial.data(), epoch);   // before the change is sent
    if (rc == QK_OK) rc = set_user_pin(handle, text.c_str());
    if (rc == QK_OK) user_pin_ = PinCounter{};
    return ckr_from_device(rc);
  });
}

CK_RV Token::change_user_pin(const CK_UTF8CHAR *old_pin, CK_ULONG old_length,
                             const CK_UTF8CHAR *new_pin, CK_ULONG new_length) {
  const CK_RV old_format = check_pin_text(old_pin, old_length);
  if (old_format != CKR_OK) return old_format == CKR_PIN_INVALID ? CKR_PIN_INCORRECT : old_format;
  const CK_RV new_format = check_pin_text(new_pin, new_length);
  if (new_format != CKR_OK) return new_format;
  const PinText old_text(old_pin);
  const PinText new_text(new_pin);
  const Transaction transaction(handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  LoginScope scope(transaction, PinKind::kUser, old_text.c_str());
  user_pin_.note(scope.status());
  if (scope.status() != QK_OK) return ckr_from_device(scope.status());
  // The epoch moves on first: a change cut short still makes every other
  // process drop the PIN it holds.
  uint32_t epoch = 0;
  int rc = bump_pin_epoch(serial.data(), epoch);
  if (rc == QK_OK) rc = set_user_pin(handle, new_text.c_str());
  scope.finish();
  if (rc == QK_OK && login_ == Login::kUser) {
    log_out();
    pin_cell_ = vault_.store(new_text.c_str(), kPinTextLength);
    login_ = pin_cell_ >= 0 ? Login::kUser : Login::kNone;
    pin_epoch_ = epoch;
    epoch_known_ = login_ == Login::kUser;
  }
  return ckr_from_device(rc);
}

CK_RV Token::random(uint8_t *out, std::size_t length) {
  const Transaction transaction(handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  return ckr_from_device(random_bytes(handle, out, length));
}

}  // namespace qkp11

// One token as this application sees it: its identity and the login of the
// application (a cached PIN; the token itself is logged in only inside the
// transaction of each operation). Results are PKCS#11 return values;
// CKR_DEVICE_REMOVED tells the caller the token is gone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "pin_vault.h"
#include "token_io.h"

namespace qkp11 {

enum class Login { kNone, kUser, kSo };

// What this process learnt about a PIN's attempts from the token's answers.
struct PinCounter {
  bool count_low = false;
  bool final_try = false;
  bool locked = false;
  void note(int rc);
};

class Token {
 public:
  explicit Token(PinVault &vault) : vault_(vault) {}
  ~Token();
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;

  // Identity, set by discovery.
  std::array<uint8_t, 8> serial{};
  bool qk210 = false;
  uint16_t version = 0;
  int handle = -1;

  Login login() const { return login_; }
  // Verifies the PIN in a transaction of its own and keeps it; while the
  // token is logged in, also runs while_logged_in (when given), whose
  // failure does not fail the login unless the token is gone. A malformed
  // PIN is refused before any exchange.
  CK_RV log_in(Login kind, const CK_UTF8CHAR *pin, CK_ULONG length,
               const std::function<CK_RV()> &while_logged_in = {});
  void log_out();
  CK_FLAGS pin_flags() const;

  // Runs work in one transaction in which the token is logged in with the
  // cached PIN: needs that login (kNone: either); the result is work's. A
  // user PIN changed since through one of our programs (its epoch moved on)
  // ends the login without being sent; one that the token refuses (changed
  // by another program) ends it at once, so it costs one attempt, not one
  // per operation.
  CK_RV logged_in(Login needed, const std::function<CK_RV()> &work);

  // C_InitPIN (security officer) and C_SetPIN (the user's old PIN); both
  // move the PIN epoch on before the change is sent.
  CK_RV init_user_pin(const CK_UTF8CHAR *pin, CK_ULONG length);
  CK_RV change_user_pin(const CK_UTF8CHAR *old_pin, CK_ULONG old_length,
                        const CK_UTF8CHAR *new_pin, CK_ULONG new_length);
  CK_RV random(uint8_t *out, std::size_t length);

 private:
  const char *cached_pin() const { return vault_.text(pin_cell_); }
  PinKind login_kind() const { return login_ == Login::kSo ? PinKind::kSo : PinKind::kUser; }
  PinCounter &counter(Login kind) { return kind == Login::kSo ? so_pin_ : user_pin_; }
  CK_RV login_failure(const LoginScope &scope);
  // The user PIN was changed through another of our programs since this
  // process verified the one it holds (the PIN epoch moved on).
  bool pin_changed_elsewhere() const;

  PinVault &vault_;
  Login login_ = Login::kNone;
  int pin_cell_ = -1;
  uint32_t pin_epoch_ = 0;      // of the user PIN held, when known
  bool epoch_known_ = false;
  PinCounter user_pin_, so_pin_;
};

// The checks every PIN text gets before it reaches the token:
// CKR_PIN_LEN_RANGE for another length than 16, CKR_PIN_INVALID for a
// character that is not a hexadecimal digit.
CK_RV check_pin_text(const CK_UTF8CHAR *pin, CK_ULONG length);

}  // namespace qkp11

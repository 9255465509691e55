#include "token_session.h"

#include <qktoken.h>

#include "exit_status.h"

namespace qktool {

TokenSession::TokenSession(const OpenedToken &token) : handle_(token.handle()) {
  held_.emplace();
  check(qk_BeginTransaction(handle_), "waiting for the token");
  in_transaction_ = true;
}

TokenSession::TokenSession(const OpenedToken &token, PinRole role, const PinText &pin)
    : TokenSession(token) {
  const unsigned kind = role == PinRole::kSo ? QK_PIN_SO : QK_PIN_USER;
  const int rc = qk_Verify(handle_, kind, pin.text);
  note_login(rc);
  // The delegated constructor is complete: the destructor ends the session.
  check_verification(rc, role == PinRole::kSo ? CheckedPin::kSo : CheckedPin::kUser);
}

void TokenSession::note_login(int rc) { logged_in_ = logged_in_ || !is_pin_refusal(rc); }

void TokenSession::end() {
  // Best effort: a token that is gone took its login along, and the close
  // of the token logs it off once more.
  if (logged_in_) (void)qk_ResetSecurityState(handle_);
  logged_in_ = false;
  if (in_transaction_) (void)qk_EndTransaction(handle_);
  in_transaction_ = false;
  held_.reset();
}

}  // namespace qktool

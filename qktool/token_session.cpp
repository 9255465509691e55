#include "token_session.h"

#include <qktoken.h>

#include "exit_status.h"
#include "programs.h"

namespace qktool {

TokenSession::TokenSession(const OpenedToken &token) : token_(token) {
  held_.emplace();
  check(qk::programs::begin_transaction(token_.handle()), "waiting for the token");
  in_transaction_ = true;
}

TokenSession::TokenSession(const OpenedToken &token, PinRole role, const PinText &pin)
    : TokenSession(token) {
  const unsigned kind = role == PinRole::kSo ? QK_PIN_SO : QK_PIN_USER;
  // The delegated constructor is complete: the destructor ends the session,
  // and with it a login that a failed transfer may have made.
  check_verification(qk::programs::log_in(token_.handle(), kind, pin.text()),
                     role == PinRole::kSo ? CheckedPin::kSo : CheckedPin::kUser);
}

void TokenSession::announce_pin_change() const {
  const qk_token_info &info = token_.info();
  int rc = QK_ERR_INVALID_PARAMETER;
  if (info.have & QK_INFO_SERIAL) rc = qk::programs::bump_pin_epoch(info.serial, nullptr);
  // Without it the change would cost every program that keeps the old PIN an
  // attempt; that is not worth the change.
  check(rc, "announcing the PIN change");
}

void TokenSession::end() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  // The end resets a login first. When that fails, the mark stays for the
  // next transaction, and the close logs the token off as well; a token that
  // is gone took its login along.
  if (qk::programs::end_transaction(token_.handle()) != QK_OK) token_.log_off_at_close();
  held_.reset();
}

}  // namespace qktool

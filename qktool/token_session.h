// One transaction on the opened token: no frame of another program comes
// between the operations made inside it, and no stop signal ends qktool
// before it is over. Made with a PIN it is also a login: the PIN is checked
// first and the token's security state is reset at the end, so the login
// lasts for these operations only and another program's reset cannot land
// between the check and the operation. The login is marked outside the
// process, so that after a kill that runs no code (SIGKILL, a crash) the next
// transaction of any of our programs logs the token off first.
#pragma once

#include <optional>

#include "pin_input.h"
#include "selection.h"
#include "stop_signals.h"

namespace qktool {

class TokenSession {
 public:
  // A transaction without a login.
  explicit TokenSession(const OpenedToken &token);
  // A login with the PIN of the role; a refused PIN ends the command.
  TokenSession(const OpenedToken &token, PinRole role, const PinText &pin);
  ~TokenSession() { end(); }
  TokenSession(const TokenSession &) = delete;
  TokenSession &operator=(const TokenSession &) = delete;

  // Inside a login, before a change of the user PIN is sent: long-lived
  // programs that keep the old PIN learn of the change and do not spend an
  // attempt on it.
  void announce_pin_change() const;

  // Resets the login, ends the transaction and lets a stop signal that came
  // meanwhile act; before results are written. Later calls do nothing.
  void end();

 private:
  std::optional<StopSignalsHeld> held_;
  const OpenedToken &token_;
  bool in_transaction_ = false;
};

}  // namespace qktool

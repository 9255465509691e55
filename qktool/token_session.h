// One transaction on the opened token: no frame of another program comes
// between the operations made inside it, and no stop signal ends qktool
// before it is over. Made with a PIN it is also a login: the PIN is checked
// first and the token's security state is reset at the end, so the login
// lasts for these operations only and another program's reset cannot land
// between the check and the operation.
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

  // For an operation that checks a PIN itself (a PIN change or reset): with
  // rc, its result, anything but a refused PIN may have left a login, which
  // the end then resets.
  void note_login(int rc);

  // Resets the login, ends the transaction and lets a stop signal that came
  // meanwhile act; before results are written. Later calls do nothing.
  void end();

 private:
  std::optional<StopSignalsHeld> held_;
  int handle_;
  bool in_transaction_ = false;
  bool logged_in_ = false;
};

}  // namespace qktool

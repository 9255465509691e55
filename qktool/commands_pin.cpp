// PINs and their retry counts.

#include <qktoken.h>

#include "commands.h"
#include "exit_status.h"
#include "pin_input.h"
#include "programs.h"
#include "selection.h"
#include "library_settings.h"
#include "token_listing.h"
#include "token_session.h"

namespace qktool {
namespace {

constexpr long kMinAttempts = 1;
constexpr long kMaxAttempts = 15;

bool has_default_user_pin() {
  unsigned present = 0;
  qk_GetSettingsStatus(nullptr, &present);
  return (present & QK_SETTING_DEFAULT_USER_PIN) != 0;
}

}  // namespace

void run_pin_verify(const Invocation &inv) {
  const PinRole role = inv.has(Opt::kSoLogin) ? PinRole::kSo : PinRole::kUser;
  PinText pin;
  read_pin(inv, role, pin);
  const OpenedToken token = open_selected(inv);
  const TokenSession login(token, role, pin);
}

void run_pin_change(const Invocation &inv) {
  PinText current, next;
  read_pin(inv, PinRole::kUser, current);
  read_pin(inv, PinRole::kNewUser, next);
  const OpenedToken token = open_selected(inv, qk::programs::kSerial);
  const TokenSession login(token, PinRole::kUser, current);
  login.announce_pin_change();
  check(qk_ChangeUserPIN(token.handle(), current.text(), next.text()), "changing the user PIN");
}

void run_pin_reset(const Invocation &inv) {
  // The library would only answer "invalid parameter".
  if (!has_default_user_pin()) {
    throw Failure(kExitUsage,
                  "the library settings hold no default_user_pin to reset the user PIN to" + library_settings_detail(),
                  "set default_user_pin in " + std::string(qkcommon::library_settings::path()) + " (see qktoken(3))");
  }
  PinText so_pin;
  read_pin(inv, PinRole::kSo, so_pin);
  const OpenedToken token = open_selected(inv, qk::programs::kSerial);
  // The SO PIN is checked first, so that a refusal is about the SO PIN, not
  // the user PIN being reset.
  const TokenSession login(token, PinRole::kSo, so_pin);
  login.announce_pin_change();
  check(qk_ResetPIN(token.handle(), so_pin.text()), "resetting the user PIN");
}

void run_retries(const Invocation &inv) {
  const long user = parse_number(*inv.value(Opt::kUserCount), kMinAttempts, kMaxAttempts, "--user");
  const long so = parse_number(*inv.value(Opt::kSoCount), kMinAttempts, kMaxAttempts, "--so");
  PinText so_pin;
  read_pin(inv, PinRole::kSo, so_pin);
  const OpenedToken token = open_selected(inv);
  const TokenSession login(token, PinRole::kSo, so_pin);
  // The SO PIN's count is the setting's high half, the user PIN's the low one.
  check(qk_SetupToken(token.handle(), static_cast<unsigned char>(so), static_cast<unsigned char>(user), 0, 0),
        "setting the attempts");
}

}  // namespace qktool

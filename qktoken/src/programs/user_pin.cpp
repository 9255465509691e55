// Setting the user PIN inside a logged-in transaction, from its text.
#include "hex.h"
#include "programs/programs.h"
#include "protocol.h"
#include "qk210api/hex_text.h"
#include "qk210api/registry.h"
#include "qktoken.h"
#include "wiped.h"

namespace qk::programs {

int set_user_pin(int handle, const char *pin_text) {
  if (!api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  Wiped<kPinSize> pin;
  if (pin_text == nullptr || !api::has_length(pin_text, 2 * kPinSize) ||
      !parse_hex(pin_text, pin.span())) {
    return QK_ERR_INVALID_PARAMETER;
  }
  return QK_SetUserPIN(handle, pin.data());
}

}  // namespace qk::programs

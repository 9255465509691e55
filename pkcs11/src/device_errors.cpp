/*
 * Maps a token library result to one CK_RV through a chain of tests in which the first match wins.
 */
#include "device_errors.h"

#include "qktoken.h"

namespace qkp11 {

CK_RV ckr_from_device(int rc) {
  if (rc == QK_OK) return CKR_OK;
  if (QK_IS_DEVICE_GONE(rc)) return CKR_DEVICE_REMOVED;
  // Tested before the wrong-PIN check, so a locked PIN is reported as locked even if that check
  // would match it too.
  if (rc == QK_ERR_PIN_LOCKED) return CKR_PIN_LOCKED;
  if (QK_IS_PIN_WRONG(rc)) return CKR_PIN_INCORRECT;
  if (rc == QK_ERR_ACCESS_DENIED) return CKR_USER_NOT_LOGGED_IN;
  return CKR_DEVICE_ERROR;
}

}  // namespace qkp11

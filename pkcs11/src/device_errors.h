// What the library's result codes mean to a PKCS#11 caller.
#pragma once

#include "p11.h"

namespace qkp11 {

// The return value for a failed device operation: CKR_DEVICE_REMOVED for an
// unplugged token, CKR_PIN_INCORRECT / CKR_PIN_LOCKED for PIN answers,
// CKR_USER_NOT_LOGGED_IN when the token refused for want of a login,
// CKR_DEVICE_ERROR for everything else. QK_OK gives CKR_OK.
CK_RV ckr_from_device(int rc);

}  // namespace qkp11

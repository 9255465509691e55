// Names of the standard's constants, for the module's trace: return values,
// mechanisms, attribute types, user types, object classes and session
// states. nullptr for a value without a name here (the trace then shows it
// in hexadecimal).
#pragma once

#include "p11.h"

namespace qkp11 {

const char *rv_name(CK_RV rv);
const char *mechanism_name(CK_MECHANISM_TYPE type);
const char *attribute_name(CK_ATTRIBUTE_TYPE type);
const char *user_type_name(CK_USER_TYPE type);
const char *object_class_name(CK_OBJECT_CLASS cls);
const char *session_state_name(CK_STATE state);

}  // namespace qkp11

// Which objects a session sees, under which handles: the token's objects and
// the application's session objects on its slot, private ones only while
// the user is logged in (the private key also to the security officer).
#pragma once

#include <vector>

#include "module_state.h"

namespace qkp11 {

struct Visible {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  const Object *object = nullptr;
  Session *owner = nullptr;   // the session of a session object; null for a token object
  explicit operator bool() const { return object != nullptr; }
};

std::vector<Visible> visible_objects(State &state, Session &session, Slot &slot);
// Empty for a handle that names no object the session may see.
Visible find_object(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle);
// Its object alone; null for none.
const Object *find_visible(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle);
// The handle a token object of slot has, and one of session's objects
// (made when it has none yet).
CK_OBJECT_HANDLE token_object_handle(State &state, const Slot &slot, uint32_t uid);
CK_OBJECT_HANDLE session_object_handle(State &state, const Slot &slot, const Session &session,
                                       const Object &object);

// The token's key half for an operation: CKR_KEY_HANDLE_INVALID for no such
// key, CKR_KEY_TYPE_INCONSISTENT for the wrong half, CKR_KEY_FUNCTION_NOT_PERMITTED
// when its usage attribute (usage) is false.
CK_RV operation_key(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle,
                    bool private_only, CK_ATTRIBUTE_TYPE usage);
// The handle still names a half of the key pair the token shows (the pair
// was not replaced since).
bool key_still_shown(const State &state, const Slot &slot, CK_OBJECT_HANDLE handle);

}  // namespace qkp11

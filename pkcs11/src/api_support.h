// Pieces the C_* functions share: the output-buffer convention, session
// states, and which objects a session sees.
#pragma once

#include <vector>

#include "module_state.h"

namespace qkp11 {

// NULL output: the caller asks for the length (the operation goes on); too
// small: CKR_BUFFER_TOO_SMALL with the length (it goes on too).
enum class Room { kQuery, kTooSmall, kFits };
Room check_room(const void *out, CK_ULONG *length, std::size_t needed);

CK_STATE session_state(const Session &session, const Token &token);

// Objects the session may see: the token's and the application's session
// objects on its slot, private ones only while the user is logged in (the
// private key also to the security officer).
std::vector<Object *> visible_objects(State &state, Session &session, Slot &slot);
Object *find_visible(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle);

// The token's key half for an operation: CKR_KEY_HANDLE_INVALID for no such
// key, CKR_KEY_TYPE_INCONSISTENT for the wrong half, CKR_KEY_FUNCTION_NOT_PERMITTED
// when its usage attribute (usage) is false.
CK_RV operation_key(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle,
                    bool private_only, CK_ATTRIBUTE_TYPE usage);

// Whether a change of token objects may go ahead in this session.
CK_RV may_write_token(const Session &session, const Token &token);

}  // namespace qkp11

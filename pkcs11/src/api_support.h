// Pieces the C_* functions share: the output-buffer convention, session
// states, and which objects a session sees (session_objects.h).
#pragma once

#include "module_state.h"
#include "session_objects.h"

namespace qkp11 {

// NULL output: the caller asks for the length (the operation goes on); too
// small: CKR_BUFFER_TOO_SMALL with the length (it goes on too).
enum class Room { kQuery, kTooSmall, kFits };
Room check_room(const void *out, CK_ULONG *length, std::size_t needed);

CK_STATE session_state(const Session &session, const Token &token);

// Whether a change of token objects may go ahead in this session.
CK_RV may_write_token(const Session &session, const Token &token);

}  // namespace qkp11

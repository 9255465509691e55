/*
 * Keeps the return conventions the C_* functions share: the two-step answer for output buffers,
 * the session state a login implies, and the order in which a refused write is explained.
 */
#include "api_support.h"

namespace qkp11 {

Room check_room(const void *out, CK_ULONG *length, std::size_t needed) {
  // The caller's room is saved first, because the next line overwrites it with the needed length.
  // With room for 100 and 256 needed, the caller reads back 256 and gets kTooSmall.
  const CK_ULONG room = *length;
  *length = needed;
  if (out == nullptr) return Room::kQuery;
  return room < needed ? Room::kTooSmall : Room::kFits;
}

CK_STATE session_state(const Session &session, const Token &token) {
  switch (token.login()) {
    case Login::kSo: return CKS_RW_SO_FUNCTIONS;
    // The login belongs to the token, so one login changes the state of each session on it; the
    // session itself adds only whether it is read-write.
    case Login::kUser: return session.rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case Login::kNone: break;
  }
  return session.rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

CK_RV may_write_token(const Session &session, const Token &token) {
  if (!session.rw) return CKR_SESSION_READ_ONLY;
  // Writing the data area needs a login on the token.
  if (token.login() == Login::kNone) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

}  // namespace qkp11

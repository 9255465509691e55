// Sessions and logins: C_OpenSession ... C_Logout.
#include "api_support.h"
#include "slot_discovery.h"

using namespace qkp11;

namespace qkp11::entry {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR phSession) {
  return with_slot(slotID, [&](State &state) {
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    Slot *slot = state.slots.find(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    // The security officer's login and read-only sessions exclude each other. This refuses a new
    // read-only session during that login; C_Login refuses the login while such a session is open.
    if (!rw && slot->token.login() == Login::kSo) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    // The objects are read when the session first looks for them.
    Session session;
    // The counter only goes up here, so a closed session's handle is not given to the next one.
    session.handle = state.next_session++;
    session.slot_id = slotID;
    session.rw = rw;
    *phSession = session.handle;
    state.sessions.emplace(session.handle, std::move(session));
    return CKR_OK;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return with_session(hSession, [&](State &state, Session &, Slot &) {
    // This ends the session that with_session looked up, so its reference is left unnamed and must
    // not be used afterwards.
    state.close_session(hSession);
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return with_slot(slotID, [&](State &state) {
    if (state.slots.find(slotID) == nullptr) return CKR_SLOT_ID_INVALID;
    // The handles are gathered first because closing a session changes state.sessions, which must
    // not happen while the loop walks it.
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto &[handle, session] : state.sessions) {
      if (session.slot_id == slotID) handles.push_back(handle);
    }
    for (CK_SESSION_HANDLE h : handles) state.close_session(h);
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return with_session(hSession, [&](State &, Session &session, Slot &slot) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_SESSION_INFO{};
    pInfo->slotID = session.slot_id;
    pInfo->state = session_state(session, slot.token);
    // The serial flag is set without a look at the session, since C_OpenSession refuses to open
    // one without it.
    pInfo->flags = CKF_SERIAL_SESSION | (session.rw ? CKF_RW_SESSION : 0);
    return CKR_OK;
  });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG,
                          CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// The PIN is verified on the token at once (in a transaction of its own
// that ends with the token logged off again) and kept for the operations.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  return with_session(hSession, [&](State &state, Session &, Slot &slot) {
    // Stays unset only on the branches that return at once.
    Login kind;
    if (userType == CKU_USER) {
      kind = Login::kUser;
    } else if (userType == CKU_SO) {
      kind = Login::kSo;
    } else if (userType == CKU_CONTEXT_SPECIFIC) {
      return CKR_OPERATION_NOT_INITIALIZED;   // no key here asks for it
    } else {
      return CKR_USER_TYPE_INVALID;
    }
    const Login now = slot.token.login();
    // The login belongs to the slot's token and not to one session, so a login made through
    // another session counts here too. If the user is logged in, a second user login gets the
    // first error and a security officer's login the second.
    if (now == kind) return CKR_USER_ALREADY_LOGGED_IN;
    if (now != Login::kNone) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // The first count takes in all sessions of the slot, the second only the read/write ones. If
    // they differ, a read-only one is open: 3 against 2 refuses the login.
    if (kind == Login::kSo &&
        state.session_count(slot.id, false) != state.session_count(slot.id, true)) {
      return CKR_SESSION_READ_ONLY_EXISTS;
    }
    return slot.token.log_in(kind, pPin, ulPinLen,
                            [&] { return slot.objects.record_recovered_key(); });
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return with_session(hSession, [&](State &, Session &, Slot &slot) {
    if (slot.token.login() == Login::kNone) return CKR_USER_NOT_LOGGED_IN;
    // Logs off the token of the slot, and so ends the login for its other sessions as well.
    slot.token.log_out();
    return CKR_OK;
  });
}

}  // namespace qkp11::entry

#include "api_support.h"

namespace qkp11 {

Room check_room(const void *out, CK_ULONG *length, std::size_t needed) {
  const CK_ULONG room = *length;
  *length = needed;
  if (out == nullptr) return Room::kQuery;
  return room < needed ? Room::kTooSmall : Room::kFits;
}

CK_STATE session_state(const Session &session, const Token &token) {
  switch (token.login()) {
    case Login::kSo: return CKS_RW_SO_FUNCTIONS;
    case Login::kUser: return session.rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case Login::kNone: break;
  }
  return session.rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

std::vector<Object *> visible_objects(State &state, Session &session, Slot &slot) {
  const Login login = slot.token.login();
  // The security officer, who makes and loads the key pair, sees its
  // private half too (it cannot use it).
  auto may_see = [&](const Object &o) {
    return !o.is_private() || login == Login::kUser ||
           (login == Login::kSo && o.uid == kPrivateKeyUid);
  };
  std::vector<Object *> out;
  auto add = [&](std::vector<Object> &objects) {
    for (Object &o : objects) {
      if (may_see(o)) out.push_back(&o);
    }
  };
  add(slot.token.objects());
  for (auto &[handle, other] : state.sessions) {
    if (other.slot_id == session.slot_id) add(other.objects);
  }
  return out;
}

Object *find_visible(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle) {
  for (Object *o : visible_objects(state, session, slot)) {
    if (o->handle == handle) return o;
  }
  return nullptr;
}

CK_RV operation_key(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle,
                    bool private_only, CK_ATTRIBUTE_TYPE usage) {
  const Object *key = find_visible(state, session, slot, handle);
  if (key == nullptr || !key->is_key() || slot.token.key() == nullptr) {
    return CKR_KEY_HANDLE_INVALID;
  }
  if (private_only && key->object_class() != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  // The public half's usage decides for verification and encryption with
  // either half.
  const Object *decides = key;
  if (!private_only) {
    for (const Object &o : slot.token.objects()) {
      if (o.object_class() == CKO_PUBLIC_KEY) decides = &o;
    }
  }
  if (!bool_of(decides->attrs, usage).value_or(false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

CK_RV may_write_token(const Session &session, const Token &token) {
  if (!session.rw) return CKR_SESSION_READ_ONLY;
  // Writing the data area needs a login on the token.
  if (token.login() == Login::kNone) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

}  // namespace qkp11

/*
 * Translates between handles and the objects behind them, and decides which objects a login may
 * see. On the way out, ref_of describes an object and the registry gives the handle for that
 * description. On the way in, find_object looks the description up, resolves it to a living object
 * and checks visibility anew. Session objects are returned as pointers into their session's
 * vector, so they hold only until that vector changes.
 */
#include "session_objects.h"

#include <algorithm>

namespace qkp11 {
namespace {

// Session 0 marks a token object. Key halves also carry their modulus, because their uids are
// fixed and would otherwise be the same for a new pair.
ObjectRef ref_of(CK_SLOT_ID slot, const Session *owner, const Object &object) {
  ObjectRef ref;
  ref.slot = slot;
  ref.session = owner != nullptr ? owner->handle : 0;
  ref.uid = object.uid;
  ref.is_private = object.is_private();
  if (object.is_key()) {
    if (const auto it = object.attrs.find(CKA_MODULUS); it != object.attrs.end()) {
      ref.modulus = it->second;
    }
  }
  return ref;
}

// The security officer, who makes and loads the key pair, sees its private
// half too (it cannot use it).
bool may_see(const Slot &slot, const Object &o) {
  const Login login = slot.token.login();
  // The officer's exception goes by uid, so private data objects stay hidden from that login.
  return !o.is_private() || login == Login::kUser ||
         (login == Login::kSo && o.uid == kPrivateKeyUid);
}

// The object ref names now, if it still lives.
const Object *resolve(State &state, const Slot &slot, const ObjectRef &ref, Session *&owner) {
  owner = nullptr;
  const Object *found = nullptr;
  if (ref.session == 0) {
    found = slot.objects.find(ref.uid);
  } else if (const auto it = state.sessions.find(ref.session); it != state.sessions.end()) {
    owner = &it->second;
    for (const Object &o : owner->objects) {
      if (o.uid == ref.uid) found = &o;
    }
  }
  // A matching uid is not enough: after a new key pair, uid 1 is found again but the modulus
  // differs, so the old handle must not resolve.
  if (found == nullptr || !(ref_of(ref.slot, owner, *found) == ref)) return nullptr;
  return found;
}

}  // namespace

std::vector<Visible> visible_objects(State &state, Session &session, Slot &slot) {
  std::vector<Visible> out;
  auto add = [&](const std::vector<Object> &objects, Session *owner) {
    for (const Object &o : objects) {
      if (may_see(slot, o)) {
        out.push_back({state.handles.handle_for(ref_of(slot.id, owner, o)), &o, owner});
      }
    }
  };
  add(slot.objects.objects(), nullptr);
  for (auto &[handle, other] : state.sessions) {
    if (other.slot_id == session.slot_id) add(other.objects, &other);
  }
  return out;
}

Visible find_object(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle) {
  const ObjectRef *ref = state.handles.find(handle);
  // A handle of another slot is refused but not dropped, as it may still be good there.
  if (ref == nullptr || ref->slot != session.slot_id) return {};
  Session *owner = nullptr;
  const Object *object = resolve(state, slot, *ref, owner);
  if (object == nullptr) {
    state.handles.drop(handle);   // its object is gone for good
    return {};
  }
  // A hidden object keeps its handle, since a later login may show it again.
  if (!may_see(slot, *object)) return {};
  return {handle, object, owner};
}

const Object *find_visible(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle) {
  return find_object(state, session, slot, handle).object;
}

CK_OBJECT_HANDLE token_object_handle(State &state, const Slot &slot, uint32_t uid) {
  const Object *object = slot.objects.find(uid);
  if (object == nullptr) return CK_INVALID_HANDLE;
  return state.handles.handle_for(ref_of(slot.id, nullptr, *object));
}

CK_OBJECT_HANDLE session_object_handle(State &state, const Slot &slot, const Session &session,
                                       const Object &object) {
  return state.handles.handle_for(ref_of(slot.id, &session, object));
}

CK_RV operation_key(State &state, Session &session, Slot &slot, CK_OBJECT_HANDLE handle,
                    bool private_only, CK_ATTRIBUTE_TYPE usage) {
  // The host uses the public key itself here, unless the token's private
  // operation checks it: then it must be the token's.
  if (!private_only) {
    const CK_RV rv = slot.objects.prove_key();
    if (rv != CKR_OK) return rv;
  }
  const Object *key = find_visible(state, session, slot, handle);
  if (key == nullptr || !key->is_key() || slot.objects.key() == nullptr) {
    return CKR_KEY_HANDLE_INVALID;
  }
  if (private_only && key->object_class() != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  // The public half's usage decides for verification and encryption with
  // either half.
  const Object *decides = key;
  // A private-key handle used for verification is thus judged by the public half's attributes;
  // without a public half, the key given decides.
  if (!private_only) {
    for (const Object &o : slot.objects.objects()) {
      if (o.object_class() == CKO_PUBLIC_KEY) decides = &o;
    }
  }
  // A missing usage attribute counts as false.
  if (!bool_of(decides->attrs, usage).value_or(false)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

bool key_still_shown(const State &state, const Slot &slot, CK_OBJECT_HANDLE handle) {
  const ObjectRef *ref = state.handles.find(handle);
  if (ref == nullptr || ref->session != 0 || slot.objects.key() == nullptr) return false;
  const Object *object = slot.objects.find(ref->uid);
  // The reference is rebuilt with slot.id, so a handle of another slot fails here as well as one
  // of a replaced pair.
  return object != nullptr && object->is_key() && ref_of(slot.id, nullptr, *object) == *ref;
}

}  // namespace qkp11

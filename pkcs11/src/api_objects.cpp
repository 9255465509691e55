// Objects: C_CreateObject ... C_FindObjectsFinal.
#include <algorithm>

#include "api_support.h"

using namespace qkp11;

namespace {

// C_CreateObject of an RSA private key: the token's key pair is replaced.
CK_RV import_key(State &state, Session &session, Slot &slot, const AttributeMap &templ,
                 CK_OBJECT_HANDLE &out) {
  // The session and the login are checked before the template is read, so a caller without the
  // right to import never gets the private exponent copied out.
  if (!session.rw) return CKR_SESSION_READ_ONLY;
  if (slot.token.login() != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
  KeyRecord record;
  Bytes private_exponent;
  CK_RV rv = key_record_from_import(templ, record, private_exponent);
  if (rv == CKR_OK) rv = slot.objects.import_key(std::move(record), private_exponent);
  // Reached whether the template was refused, the import failed or it succeeded. A return added
  // between key_record_from_import and this line would leave the exponent in memory.
  wipe(private_exponent);
  // The handle is that of the private key, although the whole pair was replaced. On failure out
  // keeps its old value.
  if (rv == CKR_OK) out = token_object_handle(state, slot, kPrivateKeyUid);
  return rv;
}

// Adds one object to the token's store. The uid is taken inside the change, from the same contents
// the object goes into, and is carried out through the captured variable to make the handle.
CK_RV create_stored(State &state, Session &session, Slot &slot, const AttributeMap &kept,
                    CK_OBJECT_HANDLE &out) {
  const CK_RV allowed = may_write_token(session, slot.token);
  if (allowed != CKR_OK) return allowed;
  uint32_t uid = 0;
  const CK_RV rv = slot.objects.change([&](StoreContents &contents) {
    const std::optional<uint32_t> fresh = contents.take_uid();
    // With no uid left, the callback ends before anything is added to the contents.
    if (!fresh) return CKR_DEVICE_MEMORY;
    uid = *fresh;
    contents.objects.push_back({uid, kept});
    return CKR_OK;
  });
  // The handle is made only after the whole change succeeded. Until then uid may still be 0 or
  // belong to an object that was not stored.
  if (rv == CKR_OK) out = token_object_handle(state, slot, uid);
  return rv;
}

// The store's record of a token object, to be changed in place.
template <class F>
CK_RV change_token_object(Slot &slot, uint32_t uid, F &&change) {
  // Looks the object up by uid in the contents that change hands over, and not through an Object
  // found earlier, so the edit lands in the data being changed. The two key uids stand for the
  // halves of contents.key; other uids are searched in the object list. One that is not there
  // gives CKR_OBJECT_HANDLE_INVALID and the callback is not run.
  return slot.objects.change([&](StoreContents &contents) {
    if (uid == kPrivateKeyUid || uid == kPublicKeyUid) {
      if (!contents.key) return CKR_OBJECT_HANDLE_INVALID;
      change(uid == kPrivateKeyUid ? contents.key->private_attrs : contents.key->public_attrs);
      return CKR_OK;
    }
    const auto it = std::find_if(contents.objects.begin(), contents.objects.end(),
                                 [&](const StoredObject &o) { return o.uid == uid; });
    if (it == contents.objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    change(it->attrs);
    return CKR_OK;
  });
}

// A template that reads the public key itself.
bool asks_public_key(const CK_ATTRIBUTE *templ, CK_ULONG count) {
  // The null test comes first because templ + count must not be formed from a null pointer with a
  // nonzero count. Only the types are looked at, so a query for lengths counts as asking too.
  return templ != nullptr && std::any_of(templ, templ + count, [](const CK_ATTRIBUTE &a) {
           return carries_public_key(a.type);
         });
}

// A search that may hand out the public key, or look for a modulus: the key
// shown is checked first, so that the handles it gives out are the ones of
// the token's key.
bool may_find_public_key(const AttributeMap &filter) {
  // A filter without CKA_CLASS can match the public key as well, so an empty filter gives true.
  // One for CKO_PRIVATE_KEY gives true only through the second test, when it names an attribute
  // that carries_public_key accepts.
  const bool public_class =
      filter.count(CKA_CLASS) == 0 || ulong_of(filter, CKA_CLASS) == CKO_PUBLIC_KEY;
  return public_class || std::any_of(filter.begin(), filter.end(), [](const auto &a) {
           return carries_public_key(a.first);
         });
}

// A session object as it lives in its session, to be changed in place.
Object *session_object(const Visible &found) {
  // The caller must have checked that found.owner is not null. The pointer leads into the owner's
  // own list, so use it before that list changes.
  for (Object &o : found.owner->objects) {
    if (o.uid == found.object->uid) return &o;
  }
  return nullptr;
}

}  // namespace

namespace qkp11::entry {

// An object goes one of three ways: a private key replaces the token's pair, another token object
// goes into the store, and the rest live in the session.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
    AttributeMap templ;
    CK_RV rv = read_template(pTemplate, ulCount, templ);
    if (rv != CKR_OK) return rv;
    // A template without CKA_TOKEN describes a session object.
    const bool on_token = bool_of(templ, CKA_TOKEN).value_or(false);
    if (ulong_of(templ, CKA_CLASS) == CKO_PRIVATE_KEY) {
      if (!on_token) return CKR_TEMPLATE_INCONSISTENT;   // the token has one key, its own
      return import_key(state, session, slot, templ, *phObject);
    }
    AttributeMap kept;
    // Only the security officer marks a certificate trusted, and only in a
    // session object: anyone with the user PIN can write the store.
    const bool may_trust = slot.token.login() == Login::kSo && !on_token;
    rv = stored_attributes_for_new(templ, may_trust, kept);
    if (rv != CKR_OK) return rv;
    // Reads kept and not templ, so the value tested is the one the object will have. The security
    // officer's login is not enough for a private object.
    if (bool_of(kept, CKA_PRIVATE).value_or(false) && slot.token.login() != Login::kUser) {
      return CKR_USER_NOT_LOGGED_IN;
    }
    if (on_token) return create_stored(state, session, slot, kept, *phObject);
    // The uid counts up within this session. The handle is then taken from back(), so nothing may
    // be added to the list in between.
    session.objects.push_back({session.next_uid++, complete_attributes(kept, false)});
    *phObject = session_object_handle(state, slot, session, session.objects.back());
    return CKR_OK;
  });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                   CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    // An unknown handle is told apart from an object that exists but refuses to be copied.
    if (find_visible(state, session, slot, hObject) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return CKR_ACTION_PROHIBITED;   // no object here is copyable
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    const Visible found = find_object(state, session, slot, hObject);
    if (!found) return CKR_OBJECT_HANDLE_INVALID;
    // A missing CKA_DESTROYABLE counts as false, so such an object stays.
    if (!bool_of(found.object->attrs, CKA_DESTROYABLE).value_or(false)) {
      return CKR_ACTION_PROHIBITED;
    }
    // Copied out before the erase, because the predicate still needs the uid while elements of the
    // list are being moved or removed.
    const uint32_t uid = found.object->uid;
    // An owner marks a session object. It is erased from the owner's list without asking for the
    // right to write the token.
    if (found.owner != nullptr) {
      std::erase_if(found.owner->objects, [&](const Object &o) { return o.uid == uid; });
      state.handles.drop(hObject);
      return CKR_OK;
    }
    const CK_RV allowed = may_write_token(session, slot.token);
    if (allowed != CKR_OK) return allowed;
    const CK_RV rv = slot.objects.change([&](StoreContents &contents) {
      // If no uid matches, the change still returns CKR_OK, so an object already gone from the
      // store counts as destroyed.
      std::erase_if(contents.objects, [&](const StoredObject &o) { return o.uid == uid; });
      return CKR_OK;
    });
    // A failed change leaves the handle in use, as the object may still be there.
    if (rv == CKR_OK) state.handles.drop(hObject);
    return rv;
  });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                      CK_ULONG_PTR pulSize) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    const Visible found = find_object(state, session, slot, hObject);
    if (!found) return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG size = 0;
    // Only the value bytes count, not the types: values of 4, 20 and 300 bytes give 324.
    for (const auto &[type, value] : found.object->attrs) size += value.size();
    *pulSize = size;
    return CKR_OK;
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    Visible found = find_object(state, session, slot, hObject);
    if (!found) return CKR_OBJECT_HANDLE_INVALID;
    // Proving the key is kept for templates that read the public key; other reads skip it.
    if (found.object->is_key() && asks_public_key(pTemplate, ulCount)) {
      const CK_RV rv = slot.objects.prove_key();
      if (rv != CKR_OK) return rv;
      found = find_object(state, session, slot, hObject);   // another key, if the token holds one
      if (!found) return CKR_OBJECT_HANDLE_INVALID;
    }
    return answer_template(found.object->attrs, found.object->sensitive(), pTemplate, ulCount);
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    const Visible found = find_object(state, session, slot, hObject);
    if (!found) return CKR_OBJECT_HANDLE_INVALID;
    AttributeMap changes;
    CK_RV rv = read_template(pTemplate, ulCount, changes);
    // All changes are checked before the first is applied, so a refused template leaves the object
    // as it was.
    if (rv == CKR_OK) rv = check_changes(*found.object, changes);
    if (rv != CKR_OK) return rv;
    // Shared by both kinds of object. Named attributes are overwritten or added, the others keep
    // their values.
    auto apply = [&](AttributeMap &attrs) {
      for (const auto &[type, value] : changes) attrs[type] = value;
    };
    if (found.owner != nullptr) {
      if (Object *object = session_object(found)) apply(object->attrs);
      return CKR_OK;
    }
    rv = may_write_token(session, slot.token);
    if (rv != CKR_OK) return rv;
    return change_token_object(slot, found.object->uid, apply);
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    // A session runs one search at a time, and C_FindObjectsFinal must end it before the next
    // begins.
    if (session.finding) return CKR_OPERATION_ACTIVE;
    AttributeMap filter;
    CK_RV rv = read_template(pTemplate, ulCount, filter);
    if (rv != CKR_OK) return rv;
    // Another program may have changed the store since it was read.
    rv = slot.objects.refresh();
    // Comes after the refresh and before visible_objects, so the handles are collected from the
    // checked state.
    if (rv == CKR_OK && may_find_public_key(filter)) rv = slot.objects.prove_key();
    if (rv != CKR_OK) return rv;
    session.found.clear();
    for (const Visible &v : visible_objects(state, session, slot)) {
      if (matches(v.object->attrs, filter)) session.found.push_back(v.handle);
    }
    session.next_found = 0;
    // Set last, so a failure above leaves no search open.
    session.finding = true;
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return with_session(hSession, [&](State &, Session &session, Slot &) {
    if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = 0;
    while (n < ulMaxObjectCount && session.next_found < session.found.size()) {
      // next_found lives in the session, so each call goes on where the last stopped. With 5
      // handles found and room for 2, the calls give 2, 2, 1 and then 0, which tells the caller
      // the search is at its end.
      phObject[n++] = session.found[session.next_found++];
    }
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return with_session(hSession, [&](State &, Session &session, Slot &) {
    if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
    // Running out of handles does not end a search; this does. next_found can stay, because
    // C_FindObjectsInit resets it.
    session.finding = false;
    session.found.clear();
    return CKR_OK;
  });
}

}  // namespace qkp11::entry

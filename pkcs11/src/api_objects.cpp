// Objects: C_CreateObject ... C_FindObjectsFinal.
#include <algorithm>

#include "api_support.h"

using namespace qkp11;

namespace {

// C_CreateObject of an RSA private key: the token's key pair is replaced.
CK_RV import_key(State &state, Session &session, Slot &slot, const AttributeMap &templ,
                 CK_OBJECT_HANDLE &out) {
  if (!session.rw) return CKR_SESSION_READ_ONLY;
  if (slot.token.login() != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
  KeyRecord record;
  Bytes private_exponent;
  CK_RV rv = key_record_from_import(templ, record, private_exponent);
  if (rv == CKR_OK) {
    rv = slot.token.import_key(state.settings.store, std::move(record), private_exponent,
                               state.next_object);
  }
  wipe(private_exponent);
  if (rv == CKR_OK) out = slot.token.handle_of(kPrivateKeyUid);
  return rv;
}

CK_RV create_stored(State &state, Session &session, Slot &slot, const AttributeMap &kept,
                    CK_OBJECT_HANDLE &out) {
  const CK_RV allowed = may_write_token(session, slot.token);
  if (allowed != CKR_OK) return allowed;
  uint32_t uid = 0;
  const CK_RV rv = slot.token.change_store(state.settings.store, state.next_object,
                                           [&](StoreContents &contents) {
                                             uid = contents.next_uid++;
                                             contents.objects.push_back({uid, kept});
                                             return CKR_OK;
                                           });
  if (rv == CKR_OK) out = slot.token.handle_of(uid);
  return rv;
}

// The store's record of a token object, to be changed in place.
template <class F>
CK_RV change_token_object(State &state, Slot &slot, const Object &object, F &&change) {
  const uint32_t uid = object.uid;
  return slot.token.change_store(state.settings.store, state.next_object,
                                 [&](StoreContents &contents) {
                                   if (uid == kPrivateKeyUid || uid == kPublicKeyUid) {
                                     if (!contents.key) return CKR_OBJECT_HANDLE_INVALID;
                                     change(uid == kPrivateKeyUid ? contents.key->private_attrs
                                                                  : contents.key->public_attrs);
                                     return CKR_OK;
                                   }
                                   const auto it = std::find_if(
                                       contents.objects.begin(), contents.objects.end(),
                                       [&](const StoredObject &o) { return o.uid == uid; });
                                   if (it == contents.objects.end()) return CKR_OBJECT_HANDLE_INVALID;
                                   change(it->attrs);
                                   return CKR_OK;
                                 });
}

}  // namespace

namespace qkp11::entry {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
    AttributeMap templ;
    CK_RV rv = read_template(pTemplate, ulCount, templ);
    if (rv != CKR_OK) return rv;
    const bool on_token = bool_of(templ, CKA_TOKEN).value_or(false);
    if (ulong_of(templ, CKA_CLASS) == CKO_PRIVATE_KEY) {
      if (!on_token) return CKR_TEMPLATE_INCONSISTENT;   // the token has one key, its own
      return import_key(state, session, slot, templ, *phObject);
    }
    AttributeMap kept;
    rv = stored_attributes_for_new(templ, slot.token.login() == Login::kSo, kept);
    if (rv != CKR_OK) return rv;
    if (bool_of(kept, CKA_PRIVATE).value_or(false) && slot.token.login() != Login::kUser) {
      return CKR_USER_NOT_LOGGED_IN;
    }
    if (on_token) return create_stored(state, session, slot, kept, *phObject);
    Object object;
    object.handle = state.next_object++;
    object.owner = session.handle;
    object.attrs = complete_attributes(kept, false);
    session.objects.push_back(std::move(object));
    *phObject = session.objects.back().handle;
    return CKR_OK;
  });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                   CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    if (find_visible(state, session, slot, hObject) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return CKR_ACTION_PROHIBITED;   // no object here is copyable
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    Object *object = find_visible(state, session, slot, hObject);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (!bool_of(object->attrs, CKA_DESTROYABLE).value_or(false)) return CKR_ACTION_PROHIBITED;
    if (object->owner != 0) {
      Session &owner = state.sessions.at(object->owner);
      owner.objects.erase(std::find_if(owner.objects.begin(), owner.objects.end(),
                                       [&](const Object &o) { return o.handle == hObject; }));
      return CKR_OK;
    }
    const CK_RV allowed = may_write_token(session, slot.token);
    if (allowed != CKR_OK) return allowed;
    const uint32_t uid = object->uid;
    return slot.token.change_store(state.settings.store, state.next_object,
                                   [&](StoreContents &contents) {
                                     std::erase_if(contents.objects, [&](const StoredObject &o) {
                                       return o.uid == uid;
                                     });
                                     return CKR_OK;
                                   });
  });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                      CK_ULONG_PTR pulSize) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    const Object *object = find_visible(state, session, slot, hObject);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG size = 0;
    for (const auto &[type, value] : object->attrs) size += value.size();
    *pulSize = size;
    return CKR_OK;
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    const Object *object = find_visible(state, session, slot, hObject);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return answer_template(object->attrs, object->sensitive(), pTemplate, ulCount);
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    Object *object = find_visible(state, session, slot, hObject);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    AttributeMap changes;
    CK_RV rv = read_template(pTemplate, ulCount, changes);
    if (rv == CKR_OK) rv = check_changes(*object, changes);
    if (rv != CKR_OK) return rv;
    if (object->owner != 0) {
      for (const auto &[type, value] : changes) object->attrs[type] = value;
      return CKR_OK;
    }
    rv = may_write_token(session, slot.token);
    if (rv != CKR_OK) return rv;
    return change_token_object(state, slot, *object,
                               [&](AttributeMap &attrs) {
                                 for (const auto &[type, value] : changes) attrs[type] = value;
                               });
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    if (session.finding) return CKR_OPERATION_ACTIVE;
    AttributeMap filter;
    CK_RV rv = read_template(pTemplate, ulCount, filter);
    if (rv != CKR_OK) return rv;
    // Another program may have changed the store since it was read.
    rv = slot.token.refresh(state.settings.store, state.next_object);
    if (rv != CKR_OK) return rv;
    session.found.clear();
    for (const Object *o : visible_objects(state, session, slot)) {
      if (matches(o->attrs, filter)) session.found.push_back(o->handle);
    }
    session.next_found = 0;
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
      phObject[n++] = session.found[session.next_found++];
    }
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return with_session(hSession, [&](State &, Session &session, Slot &) {
    if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
    session.finding = false;
    session.found.clear();
    return CKR_OK;
  });
}

}  // namespace qkp11::entry

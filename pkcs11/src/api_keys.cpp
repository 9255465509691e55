// Key generation, random numbers, and the functions the token has no use
// for.
#include "api_support.h"

using namespace qkp11;

namespace {

CK_RV not_supported(CK_SESSION_HANDLE hSession) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

}  // namespace

namespace qkp11::entry {

// The token makes a new pair in place of the old one; it needs the
// security officer's login.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return with_session(hSession, [&](State &state, Session &session, Slot &slot) {
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) {
      return CKR_ARGUMENTS_BAD;
    }
    if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    AttributeMap public_templ, private_templ;
    CK_RV rv = read_template(pPublicKeyTemplate, ulPublicKeyAttributeCount, public_templ);
    if (rv == CKR_OK) {
      rv = read_template(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, private_templ);
    }
    // The templates first: a pair of session objects (CKA_TOKEN false) is
    // what the token cannot make, in any session. Only the token objects it
    // does make need a read/write session.
    KeyRecord record;
    if (rv == CKR_OK) rv = key_record_from_templates(public_templ, private_templ, record);
    if (rv != CKR_OK) return rv;
    if (!session.rw) return CKR_SESSION_READ_ONLY;
    if (slot.token.login() != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
    rv = slot.objects.generate_key(std::move(record));
    if (rv != CKR_OK) return rv;
    *phPublicKey = token_object_handle(state, slot, kPublicKeyUid);
    *phPrivateKey = token_object_handle(state, slot, kPrivateKeyUid);
    return CKR_OK;
  });
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR,
                    CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return with_session(hSession, [](State &, Session &, Slot &) { return CKR_MECHANISM_INVALID; });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return not_supported(hSession);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                  CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return not_supported(hSession);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return not_supported(hSession);
}

// Random numbers come from the token, 16 bytes per exchange.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                       CK_ULONG ulRandomLen) {
  return with_session(hSession, [&](State &, Session &, Slot &slot) {
    if (RandomData == nullptr && ulRandomLen > 0) return CKR_ARGUMENTS_BAD;
    return slot.token.random(RandomData, ulRandomLen);
  });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_PARALLEL; });
}

}  // namespace qkp11::entry

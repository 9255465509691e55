// Encryption, decryption, digests, signatures and their verification.
// An operation ends with its last call and with any error, except a length
// query and CKR_BUFFER_TOO_SMALL, after which the caller calls again, and
// CKR_OPERATION_ACTIVE for a call of the form the operation did not begin
// with (see form_allowed).
#include <cstring>

#include "api_support.h"
#include "wiped.h"

using namespace qkp11;

namespace {

// A single-part call comes directly after C_*Init (or after its own length
// query or short buffer); it never finishes a multi-part operation, and the
// multi-part calls never continue a single-part one. A call in the other
// form is refused with CKR_OPERATION_ACTIVE and leaves the operation as it
// was, so that the caller can still finish it the way it began.
bool form_allowed(Operation &op, OpForm form) {
  // kOpen means no call has followed the Init yet, so the first one fixes the form and later ones
  // must match it. After C_DigestUpdate the form is kMultiPart: C_Digest gets false here before
  // anything is assigned, and C_DigestFinal still works.
  if (op.form != OpForm::kOpen && op.form != form) return false;
  op.form = form;
  return true;
}

// f(State &, Session &, Slot &, Operation &, bool &keep) for the active
// operation of kind, called in form; it ends unless f sets keep.
template <class F>
CK_RV with_operation(CK_SESSION_HANDLE handle, OpKind kind, OpForm form, F &&f) {
  return with_session(handle, [&](State &state, Session &session, Slot &slot) {
    // A reference to the session's own pointer, so that the reset below ends the operation in the
    // session and the next call of this kind finds none.
    std::unique_ptr<Operation> &op = session.op(kind);
    if (!op) return CKR_OPERATION_NOT_INITIALIZED;
    // Both refusals return before f runs and before the reset, which is why a call in the wrong
    // form does not end the operation.
    if (!form_allowed(*op, form)) return CKR_OPERATION_ACTIVE;
    // False by default: each early return in f ends the operation unless f has set keep on
    // purpose. A new callback must set it on every path after which the caller may call again.
    bool keep = false;
    const CK_RV rv = f(state, session, slot, *op, keep);
    if (!keep) op.reset();
    return rv;
  });
}

// For calls that bring all their data at once. A length query comes through here as well, so it
// already commits the operation to the single-part form, and an Update after it is refused.
template <class F>
CK_RV single_part(CK_SESSION_HANDLE handle, OpKind kind, F &&f) {
  return with_operation(handle, kind, OpForm::kSinglePart, std::forward<F>(f));
}

// For Update and Final calls alike. A Final without any Update before it is accepted, because
// form_allowed takes an operation that is still kOpen.
template <class F>
CK_RV multi_part(CK_SESSION_HANDLE handle, OpKind kind, F &&f) {
  return with_operation(handle, kind, OpForm::kMultiPart, std::forward<F>(f));
}

// What operation_key must check for the key of an Init call: decryption and signing pass
// private_only as true, encryption and verification as false, each with its own usage attribute.
// C_DigestInit passes an empty one, which is not read.
struct KeyUse {
  bool private_only;
  CK_ATTRIBUTE_TYPE usage;
};

// Stores the new operation in the session only after the key and the mechanism have both been
// accepted, so a failed Init leaves no operation behind and the caller can simply try again.
CK_RV init_operation(CK_SESSION_HANDLE handle, OpKind kind, CK_MECHANISM_PTR mechanism,
                     CK_OBJECT_HANDLE key, KeyUse use) {
  return with_session(handle, [&](State &state, Session &session, Slot &slot) {
    // Comes first, so that a second Init of the same kind is refused without touching the
    // operation already running. Only this kind's place is looked at.
    if (session.op(kind)) return CKR_OPERATION_ACTIVE;
    CK_RV rv = CKR_OK;
    if (kind != OpKind::kDigest) {
      rv = operation_key(state, session, slot, key, use.private_only, use.usage);
    }
    std::unique_ptr<Operation> op;
    // Runs only with an accepted key: when key and mechanism are both wrong, the caller sees the
    // key's error.
    if (rv == CKR_OK) rv = start_operation(kind, mechanism, op);
    if (rv != CKR_OK) return rv;
    // The handle is kept, not a pointer to the key, and is looked up again when the operation
    // needs the key. For a digest it is CK_INVALID_HANDLE, and no digest call reads it.
    op->key = key;
    session.op(kind) = std::move(op);
    return CKR_OK;
  });
}

// The key the operation was started with is still the token's.
bool key_still_there(const State &state, const Slot &slot, const Operation &op) {
  // Must come before each use of *slot.objects.key(), since other calls may run between the Init
  // and the call that needs the key. The callers turn false into CKR_KEY_HANDLE_INVALID.
  return key_still_shown(state, slot, op.key);
}

// RSA encrypts and decrypts in one part only: C_*Update and C_*Final end
// the operation.
CK_RV one_part_only(CK_SESSION_HANDLE handle, OpKind kind) {
  // The callback leaves keep alone, so a fresh operation ends here with CKR_MECHANISM_INVALID.
  // After a length query of C_Encrypt or C_Decrypt the form is already kSinglePart: multi_part
  // then answers CKR_OPERATION_ACTIVE and the operation stays.
  return multi_part(handle, kind, [](State &, Session &, Slot &, Operation &, bool &) {
    return CKR_MECHANISM_INVALID;
  });
}

// A length query or a short buffer keeps the operation for the next call.
CK_RV room_for(const void *out, CK_ULONG *length, std::size_t needed, bool &keep, bool &go_on) {
  // Callers must test go_on and not the return value, because a length query also returns CKR_OK
  // though nothing may be written. A null length pointer leaves keep false as well, so that error
  // ends the operation.
  go_on = false;
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const Room room = check_room(out, length, needed);
  if (room != Room::kFits) {
    keep = true;
    return room == Room::kQuery ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  go_on = true;
  return CKR_OK;
}

// The blocks below are wiped on every way out, an exception included.
using Block = qk::Wiped<kModulusBytes>;

// The caller must have made sure with room_for that out holds kModulusBytes. The block is built
// from the operation's data, goes through the private operation in place, and is copied to out
// only if both steps succeed, so a failure writes nothing there.
CK_RV finish_signature(const State &state, Slot &slot, Operation &op, CK_BYTE_PTR out) {
  if (!key_still_there(state, slot, op)) return CKR_KEY_HANDLE_INVALID;
  Block block;
  CK_RV rv = signature_block(op, *slot.objects.key(), block.data());
  if (rv == CKR_OK) rv = slot.objects.private_operation(block.data());
  if (rv == CKR_OK) std::memcpy(out, block.data(), block.size());
  return rv;
}

CK_RV finish_verification(const State &state, Slot &slot, Operation &op, CK_BYTE_PTR signature,
                          CK_ULONG length) {
  // A null signature of length 0 is not an argument error here; it goes on to check_signature like
  // any other length.
  if (signature == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  if (!key_still_there(state, slot, op)) return CKR_KEY_HANDLE_INVALID;
  return check_signature(op, *slot.objects.key(), signature, length);
}

// Decrypts once; a second call after CKR_BUFFER_TOO_SMALL gets the same
// plaintext without another private operation.
CK_RV decrypt_once(const State &state, Slot &slot, Operation &op) {
  // Set by an earlier call whose buffer was too small. The key is not checked again in that case,
  // since the plaintext is already there.
  if (op.has_result) return CKR_OK;
  if (!key_still_there(state, slot, op)) return CKR_KEY_HANDLE_INVALID;
  Block block;
  CK_RV rv = ciphertext_block(op, *slot.objects.key(), block.data());
  if (rv == CKR_OK) rv = slot.objects.private_operation(block.data());
  if (rv == CKR_OK) rv = plaintext_from_block(op, block.data(), op.result);
  // Only a complete success counts as a result. After a failure C_Decrypt returns with keep still
  // false, so the operation ends and no partial plaintext can be fetched later.
  op.has_result = rv == CKR_OK;
  return rv;
}

}  // namespace

namespace qkp11::entry {

// --- encryption (on the host, with the public key) -----------------------

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  return init_operation(hSession, OpKind::kEncrypt, pMechanism, hKey, {false, CKA_ENCRYPT});
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return single_part(hSession, OpKind::kEncrypt,
                     [&](State &state, Session &, Slot &slot, Operation &op, bool &keep) {
    bool go_on = false;
    // The room is checked before add_data: a length query or short buffer keeps the operation, and
    // the caller then passes the same data again. Added first, the message would be in the
    // operation twice. The output size is the modulus' size, whatever the data length.
    CK_RV rv = room_for(pEncryptedData, pulEncryptedDataLen, kModulusBytes, keep, go_on);
    if (!go_on) return rv;
    rv = add_data(op, pData, ulDataLen);
    if (rv == CKR_OK && !key_still_there(state, slot, op)) rv = CKR_KEY_HANDLE_INVALID;
    if (rv == CKR_OK) rv = encrypt_message(op, *slot.objects.key(), pEncryptedData);
    return rv;
  });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR) {
  return one_part_only(hSession, OpKind::kEncrypt);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  return one_part_only(hSession, OpKind::kEncrypt);
}

// --- decryption (the token's private operation) -----------------------------

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  return init_operation(hSession, OpKind::kDecrypt, pMechanism, hKey, {true, CKA_DECRYPT});
}

// A length query is answered with the modulus' size, without decrypting.
CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen) {
  return single_part(hSession, OpKind::kDecrypt,
                     [&](State &state, Session &, Slot &slot, Operation &op, bool &keep) {
    bool go_on = false;
    // Before decryption the plaintext's length is unknown, so the modulus' size stands in as an
    // upper bound. Once a result is held, a null pData passes on to the last room_for, which works
    // with the exact length.
    if (!op.has_result && pData == nullptr) {
      return room_for(pData, pulDataLen, kModulusBytes, keep, go_on);
    }
    // room_for would refuse this too, but only after the private operation had been spent.
    if (pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    // A repeated call must not add the ciphertext again. What it passes as ciphertext is ignored,
    // and it gets the plaintext of the first call.
    if (!op.has_result) rv = add_data(op, pEncryptedData, ulEncryptedDataLen);
    if (rv == CKR_OK) rv = decrypt_once(state, slot, op);
    if (rv != CKR_OK) return rv;
    // With a plaintext of 20 bytes and a buffer of 10, this sets keep and returns
    // CKR_BUFFER_TOO_SMALL while op.result stays. The next call with 20 bytes skips the
    // decryption, copies the result and ends the operation.
    rv = room_for(pData, pulDataLen, op.result.size(), keep, go_on);
    // An empty plaintext is a valid result. The test avoids calling memcpy with a pointer that may
    // be null, which is undefined even for length 0.
    if (go_on && !op.result.empty()) std::memcpy(pData, op.result.data(), op.result.size());
    return rv;
  });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR) {
  return one_part_only(hSession, OpKind::kDecrypt);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  return one_part_only(hSession, OpKind::kDecrypt);
}

// --- digests (on the host) -----------------------------------------------------

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return init_operation(hSession, OpKind::kDigest, pMechanism, CK_INVALID_HANDLE, {});
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return single_part(hSession, OpKind::kDigest,
                     [&](State &, Session &, Slot &, Operation &op, bool &keep) {
    bool go_on = false;
    // The size depends on the operation's mechanism, unlike the fixed modulus size of the RSA
    // calls. As in C_Encrypt, it is checked before the data is added.
    CK_RV rv = room_for(pDigest, pulDigestLen, digest_length(op), keep, go_on);
    if (!go_on) return rv;
    rv = add_data(op, pData, ulDataLen);
    return rv == CKR_OK ? digest_result(op, pDigest) : rv;
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                     CK_ULONG ulPartLen) {
  return multi_part(hSession, OpKind::kDigest,
                    [&](State &, Session &, Slot &, Operation &op, bool &keep) {
    const CK_RV rv = add_data(op, pPart, ulPartLen);
    // An Update that succeeds has to ask for the operation to be kept, otherwise it would end
    // before the Final. A failed one leaves keep false and discards the data gathered so far.
    keep = rv == CKR_OK;
    return rv;
  });
}

// Key values never reach the host.
CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  // Both outcomes are errors and keep is not set, so this call ends the running digest. A visible
  // key gets CKR_KEY_INDIGESTIBLE; an unknown handle or an object that is not a key gets
  // CKR_KEY_HANDLE_INVALID.
  return multi_part(hSession, OpKind::kDigest,
                    [&](State &state, Session &session, Slot &slot, Operation &, bool &) {
    const Object *key = find_visible(state, session, slot, hKey);
    return key != nullptr && key->is_key() ? CKR_KEY_INDIGESTIBLE : CKR_KEY_HANDLE_INVALID;
  });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                    CK_ULONG_PTR pulDigestLen) {
  return multi_part(hSession, OpKind::kDigest,
                    [&](State &, Session &, Slot &, Operation &op, bool &keep) {
    bool go_on = false;
    const CK_RV rv = room_for(pDigest, pulDigestLen, digest_length(op), keep, go_on);
    // digest_result runs only when the buffer fits, so after a length query or a short buffer the
    // gathered data is still there for the repeated Final.
    return go_on ? digest_result(op, pDigest) : rv;
  });
}

// --- signatures (the token's private operation, checked on the host) -------

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hKey) {
  return init_operation(hSession, OpKind::kSign, pMechanism, hKey, {true, CKA_SIGN});
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return single_part(hSession, OpKind::kSign,
                     [&](State &state, Session &, Slot &slot, Operation &op, bool &keep) {
    bool go_on = false;
    // Checked before any other work, so that asking for the length costs no private operation on
    // the token and adds no data.
    CK_RV rv = room_for(pSignature, pulSignatureLen, kModulusBytes, keep, go_on);
    if (!go_on) return rv;
    rv = add_data(op, pData, ulDataLen);
    return rv == CKR_OK ? finish_signature(state, slot, op, pSignature) : rv;
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return multi_part(hSession, OpKind::kSign,
                    [&](State &, Session &, Slot &, Operation &op, bool &keep) {
    const CK_RV rv = add_data(op, pPart, ulPartLen);
    keep = rv == CKR_OK;
    return rv;
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
  return multi_part(hSession, OpKind::kSign,
                    [&](State &state, Session &, Slot &slot, Operation &op, bool &keep) {
    bool go_on = false;
    const CK_RV rv = room_for(pSignature, pulSignatureLen, kModulusBytes, keep, go_on);
    // The data came with the Updates, so only the room check stands before the private operation.
    // A Final repeated after a short buffer signs once, on the call that fits.
    return go_on ? finish_signature(state, slot, op, pSignature) : rv;
  });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR,
                        CK_OBJECT_HANDLE) {
  // Goes through with_session, not with_operation, so a session problem is reported first and a
  // signature in progress stays as it was.
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                    CK_ULONG_PTR) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// --- verification (on the host, with the public key) ----------------------------

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hKey) {
  return init_operation(hSession, OpKind::kVerify, pMechanism, hKey, {false, CKA_VERIFY});
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return single_part(hSession, OpKind::kVerify,
                     [&](State &state, Session &, Slot &slot, Operation &op, bool &) {
    // There is no output buffer and so no length query: keep is not even named, and the operation
    // ends with this call whatever the outcome, a signature that does not match included.
    const CK_RV rv = add_data(op, pData, ulDataLen);
    return rv == CKR_OK ? finish_verification(state, slot, op, pSignature, ulSignatureLen) : rv;
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                     CK_ULONG ulPartLen) {
  return multi_part(hSession, OpKind::kVerify,
                    [&](State &, Session &, Slot &, Operation &op, bool &keep) {
    const CK_RV rv = add_data(op, pPart, ulPartLen);
    keep = rv == CKR_OK;
    return rv;
  });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                    CK_ULONG ulSignatureLen) {
  return multi_part(hSession, OpKind::kVerify,
                    [&](State &state, Session &, Slot &slot, Operation &op, bool &) {
    // Ends the operation on every outcome, so checking a second signature over the same data needs
    // a new C_VerifyInit and the data again.
    return finish_verification(state, slot, op, pSignature, ulSignatureLen);
  });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR,
                          CK_OBJECT_HANDLE) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                      CK_ULONG_PTR) {
  return with_session(hSession,
                      [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// --- dual-function operations: none ------------------------------------------------

#define QKP11_NO_DUAL(name)                                                                    \
  CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {    \
    return with_session(hSession,                                                              \
                        [](State &, Session &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; }); \
  }
// Each line defines one entry point that leaves the operations in progress untouched, so a caller
// refused here can go on with the separate Update calls.
QKP11_NO_DUAL(C_DigestEncryptUpdate)
QKP11_NO_DUAL(C_DecryptDigestUpdate)
QKP11_NO_DUAL(C_SignEncryptUpdate)
QKP11_NO_DUAL(C_DecryptVerifyUpdate)
#undef QKP11_NO_DUAL

}  // namespace qkp11::entry

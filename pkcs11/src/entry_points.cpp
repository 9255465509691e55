// The exported C_* functions, one row each: the function's parameters, the
// call of its implementation (qkp11::entry::C_*, in api_*.cpp), and what its
// trace line shows of them. Every row runs through traced(), the one
// wrapper of all entry points: it times the call and, when the trace is on,
// writes the line once the call has returned. Only lengths, handles and
// names reach the line; no row shows a buffer's contents.
#include "exports.h"
#include "trace.h"
#include "trace_line.h"

namespace qkp11 {
namespace {

// Takes two callables from the row: call runs the implementation, and show adds the row's fields
// to a line. Both capture the C function's parameters by reference, which works because both are
// used before traced() returns. It is noexcept, as its callers are C functions: an exception
// leaving an implementation would end the process instead of unwinding into the application, so an
// implementation has to turn its failures into a CK_RV itself.
template <class Call, class Show>
CK_RV traced(const char *function, Call &&call, Show &&show) noexcept {
  // Stands before the call so that its time covers the whole implementation, and lives until
  // traced() returns. It is made whether or not the trace is on, because that is asked only
  // afterwards. function is the row's name turned into a string literal by the macro, so the
  // pointer stays valid for as long as anyone keeps it.
  const trace::CallScope scope(function);
  // The row's callable names qkp11::entry:: in full. The exported function has the same name in
  // the global namespace, and calling that one would come straight back here without end. It also
  // means that an implementation which calls another one inside qkp11::entry does not pass through
  // traced() again, so such an inner call adds no line of its own. The macro declares the
  // implementation from the row's parameter list, so a row whose types differ from the definition
  // declares a separate overload, and that is noticed only when the program is linked.
  const CK_RV rv = call();
  // Asked after the call, not before it: a call during which the trace is switched on gets its
  // line, and one during which it is switched off gets none. With the trace off, no line is built
  // and show is never run, so the caller's pointers are not looked at for tracing.
  if (trace::enabled()) {
    // Built after the call because it takes the result, which the line therefore has before the
    // first field is added. It is a local of this block, so calls running at the same time in
    // several threads each fill a line of their own.
    TraceLine line(function, rv);
    // Output parameters can be shown because the implementation has already filled them:
    // C_OpenSession passes phSession and C_GetSlotList passes pulCount as they stand now. The rows
    // hand over the caller's pointers unchecked, a null one included, and do so whatever rv is.
    // For C_Sign this runs line.session(hSession).length("data", ulInLen).output("signature",
    // pOut, pulOutLen), so the fields follow the order of the row. Each field method has to return
    // the line for the chain to go on. A row without fields, such as C_Finalize, leaves only the
    // line itself, cast to void.
    show(line);
    // The elapsed time is read as the argument is evaluated, once the fields are in and before the
    // line goes out, so the writing of the line is not part of the figure it reports.
    line.write(scope.elapsed_ns());
  }
  // The value the implementation gave, held in a const: tracing can neither replace it nor turn a
  // successful call into a failed one. The application gets it only after the line has been
  // written, so in one thread the lines follow the order of the calls.
  return rv;
}

}  // namespace
}  // namespace qkp11

// name, (parameters), (arguments), .fields of the trace line
#define QKP11_ENTRY(name, params, args, fields)                                          \
  namespace qkp11::entry {                                                               \
  CK_RV name params;                                                                     \
  }                                                                                      \
  extern "C" QKP11_EXPORT CK_RV name params {                                            \
    return qkp11::traced(                                                                \
        #name, [&] { return qkp11::entry::name args; },                                  \
        [&](qkp11::TraceLine &line) { static_cast<void>(line fields); });                \
  }

// A call that shows nothing but its session.
#define QKP11_SESSION_ENTRY(name, params, args) QKP11_ENTRY(name, params, args, .session(hSession))

// --- general, slots and tokens -----------------------------------------------------------

QKP11_ENTRY(C_Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs), .init_args(pInitArgs))
QKP11_ENTRY(C_Finalize, (CK_VOID_PTR pReserved), (pReserved), )
QKP11_ENTRY(C_GetInfo, (CK_INFO_PTR pInfo), (pInfo), )
QKP11_ENTRY(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList), (ppFunctionList), )
QKP11_ENTRY(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount),
            (tokenPresent, pSlotList, pulCount),
            .number("token_present", tokenPresent).list("slots", pSlotList, pulCount))
QKP11_ENTRY(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo),
            .slot(slotID).slot_info(pInfo))
QKP11_ENTRY(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo),
            .slot(slotID).token_info(pInfo))
QKP11_ENTRY(C_GetMechanismList,
            (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount),
            (slotID, pMechanismList, pulCount),
            .slot(slotID).counted("mechanisms", pMechanismList, pulCount))
QKP11_ENTRY(C_GetMechanismInfo,
            (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo),
            (slotID, type, pInfo), .slot(slotID).mechanism_type(type))
QKP11_ENTRY(C_InitToken,
            (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel),
            (slotID, pPin, ulPinLen, pLabel), .slot(slotID).length("pin", ulPinLen))
QKP11_ENTRY(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen),
            (hSession, pPin, ulPinLen), .session(hSession).length("pin", ulPinLen))
QKP11_ENTRY(C_SetPIN,
            (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen),
            (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen),
            .session(hSession).length("old_pin", ulOldLen).length("new_pin", ulNewLen))
QKP11_ENTRY(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved),
            (flags, pSlot, pReserved), .flags("flags", flags))

// --- sessions and logins ------------------------------------------------------------------

QKP11_ENTRY(C_OpenSession,
            (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
             CK_SESSION_HANDLE_PTR phSession),
            (slotID, flags, pApplication, Notify, phSession),
            .slot(slotID).flags("flags", flags).returned("session", phSession))
QKP11_SESSION_ENTRY(C_CloseSession, (CK_SESSION_HANDLE hSession), (hSession))
QKP11_ENTRY(C_CloseAllSessions, (CK_SLOT_ID slotID), (slotID), .slot(slotID))
QKP11_ENTRY(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo),
            (hSession, pInfo), .session(hSession).session_info(pInfo))
QKP11_SESSION_ENTRY(C_GetOperationState,
                    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                     CK_ULONG_PTR pulOperationStateLen),
                    (hSession, pOperationState, pulOperationStateLen))
QKP11_SESSION_ENTRY(C_SetOperationState,
                    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                     CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                     CK_OBJECT_HANDLE hAuthenticationKey),
                    (hSession, pOperationState, ulOperationStateLen, hEncryptionKey,
                     hAuthenticationKey))
QKP11_ENTRY(C_Login,
            (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
             CK_ULONG ulPinLen),
            (hSession, userType, pPin, ulPinLen),
            .session(hSession).user(userType).length("pin", ulPinLen))
QKP11_SESSION_ENTRY(C_Logout, (CK_SESSION_HANDLE hSession), (hSession))

// --- objects ----------------------------------------------------------------------------------

QKP11_ENTRY(C_CreateObject,
            (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
             CK_OBJECT_HANDLE_PTR phObject),
            (hSession, pTemplate, ulCount, phObject),
            .session(hSession).attributes("template", pTemplate, ulCount)
                .returned("object", phObject))
QKP11_ENTRY(C_CopyObject,
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject),
            (hSession, hObject, pTemplate, ulCount, phNewObject),
            .session(hSession).number("object", hObject).attributes("template", pTemplate, ulCount)
                .returned("new_object", phNewObject))
QKP11_ENTRY(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject),
            (hSession, hObject), .session(hSession).number("object", hObject))
QKP11_ENTRY(C_GetObjectSize,
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize),
            (hSession, hObject, pulSize),
            .session(hSession).number("object", hObject).returned("size", pulSize))
QKP11_ENTRY(C_GetAttributeValue,
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
             CK_ULONG ulCount),
            (hSession, hObject, pTemplate, ulCount),
            .session(hSession).number("object", hObject).attributes("template", pTemplate, ulCount))
QKP11_ENTRY(C_SetAttributeValue,
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
             CK_ULONG ulCount),
            (hSession, hObject, pTemplate, ulCount),
            .session(hSession).number("object", hObject).attributes("template", pTemplate, ulCount))
QKP11_ENTRY(C_FindObjectsInit,
            (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount),
            (hSession, pTemplate, ulCount),
            .session(hSession).attributes("template", pTemplate, ulCount))
QKP11_ENTRY(C_FindObjects,
            (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
             CK_ULONG_PTR pulObjectCount),
            (hSession, phObject, ulMaxObjectCount, pulObjectCount),
            .session(hSession).number("max", ulMaxObjectCount)
                .list("objects", phObject, pulObjectCount))
QKP11_SESSION_ENTRY(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession))

// --- cryptographic operations -------------------------------------------------------------

// C_*Init of an operation with a key.
#define QKP11_INIT_ENTRY(name)                                                              \
  QKP11_ENTRY(name,                                                                           \
              (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
              (hSession, pMechanism, hKey),                                                   \
              .session(hSession).mechanism(pMechanism).number("key", hKey))
// A call that takes input bytes and gives output bytes.
#define QKP11_IN_OUT_ENTRY(name, in, out)                                                    \
  QKP11_ENTRY(name,                                                                            \
              (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, \
               CK_ULONG_PTR pulOutLen),                                                        \
              (hSession, pIn, ulInLen, pOut, pulOutLen),                                       \
              .session(hSession).length(in, ulInLen).output(out, pOut, pulOutLen))
// A call that takes input bytes only.
#define QKP11_IN_ENTRY(name, in)                                                          \
  QKP11_ENTRY(name, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen),       \
              (hSession, pIn, ulInLen), .session(hSession).length(in, ulInLen))
// A call that gives output bytes only.
#define QKP11_OUT_ENTRY(name, out)                                                          \
  QKP11_ENTRY(name, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen), \
              (hSession, pOut, pulOutLen), .session(hSession).output(out, pOut, pulOutLen))

QKP11_INIT_ENTRY(C_EncryptInit)
QKP11_IN_OUT_ENTRY(C_Encrypt, "data", "encrypted")
QKP11_IN_OUT_ENTRY(C_EncryptUpdate, "part", "encrypted")
QKP11_OUT_ENTRY(C_EncryptFinal, "encrypted")
QKP11_INIT_ENTRY(C_DecryptInit)
QKP11_IN_OUT_ENTRY(C_Decrypt, "encrypted", "data")
QKP11_IN_OUT_ENTRY(C_DecryptUpdate, "encrypted", "part")
QKP11_OUT_ENTRY(C_DecryptFinal, "part")
QKP11_ENTRY(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism),
            (hSession, pMechanism), .session(hSession).mechanism(pMechanism))
QKP11_IN_OUT_ENTRY(C_Digest, "data", "digest")
QKP11_IN_ENTRY(C_DigestUpdate, "part")
QKP11_ENTRY(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey),
            .session(hSession).number("key", hKey))
QKP11_OUT_ENTRY(C_DigestFinal, "digest")
QKP11_INIT_ENTRY(C_SignInit)
QKP11_IN_OUT_ENTRY(C_Sign, "data", "signature")
QKP11_IN_ENTRY(C_SignUpdate, "part")
QKP11_OUT_ENTRY(C_SignFinal, "signature")
QKP11_INIT_ENTRY(C_SignRecoverInit)
QKP11_IN_OUT_ENTRY(C_SignRecover, "data", "signature")
QKP11_INIT_ENTRY(C_VerifyInit)
QKP11_ENTRY(C_Verify,
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen),
            (hSession, pData, ulDataLen, pSignature, ulSignatureLen),
            .session(hSession).length("data", ulDataLen).length("signature", ulSignatureLen))
QKP11_IN_ENTRY(C_VerifyUpdate, "part")
QKP11_IN_ENTRY(C_VerifyFinal, "signature")
QKP11_INIT_ENTRY(C_VerifyRecoverInit)
QKP11_IN_OUT_ENTRY(C_VerifyRecover, "signature", "data")
QKP11_IN_OUT_ENTRY(C_DigestEncryptUpdate, "part", "encrypted")
QKP11_IN_OUT_ENTRY(C_DecryptDigestUpdate, "encrypted", "part")
QKP11_IN_OUT_ENTRY(C_SignEncryptUpdate, "part", "encrypted")
QKP11_IN_OUT_ENTRY(C_DecryptVerifyUpdate, "encrypted", "part")

// --- keys, random numbers, parallel functions ----------------------------------------------

QKP11_ENTRY(C_GenerateKey,
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey),
            (hSession, pMechanism, pTemplate, ulCount, phKey),
            .session(hSession).mechanism(pMechanism).attributes("template", pTemplate, ulCount)
                .returned("key", phKey))
QKP11_ENTRY(C_GenerateKeyPair,
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
             CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
             CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
             CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey),
            (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
             pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey),
            .session(hSession).mechanism(pMechanism)
                .attributes("public_template", pPublicKeyTemplate, ulPublicKeyAttributeCount)
                .attributes("private_template", pPrivateKeyTemplate, ulPrivateKeyAttributeCount)
                .returned("public_key", phPublicKey).returned("private_key", phPrivateKey))
QKP11_ENTRY(C_WrapKey,
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
             CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
             CK_ULONG_PTR pulWrappedKeyLen),
            (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen),
            .session(hSession).mechanism(pMechanism).number("wrapping_key", hWrappingKey)
                .number("key", hKey))
QKP11_ENTRY(C_UnwrapKey,
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),
            (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
             ulAttributeCount, phKey),
            .session(hSession).mechanism(pMechanism).number("unwrapping_key", hUnwrappingKey)
                .length("wrapped_key", ulWrappedKeyLen)
                .attributes("template", pTemplate, ulAttributeCount))
QKP11_ENTRY(C_DeriveKey,
            (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey),
            (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey),
            .session(hSession).mechanism(pMechanism).number("base_key", hBaseKey)
                .attributes("template", pTemplate, ulAttributeCount))
QKP11_IN_ENTRY(C_SeedRandom, "seed")
QKP11_ENTRY(C_GenerateRandom,
            (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen),
            (hSession, RandomData, ulRandomLen), .session(hSession).length("random", ulRandomLen))
QKP11_SESSION_ENTRY(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession))
QKP11_SESSION_ENTRY(C_CancelFunction, (CK_SESSION_HANDLE hSession), (hSession))

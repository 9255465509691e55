// C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList.
#include "api_support.h"
#include "function_list.h"

#ifndef QKTOKEN_PKCS11_VERSION_MAJOR
#error "QKTOKEN_PKCS11_VERSION_MAJOR and _MINOR must give the module's version"
#endif

using namespace qkp11;

namespace qkp11::entry {

// This call has to work before the module is initialised, so it goes through guarded and not
// through with_state, which hands the other entries a State.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return guarded([&] { return initialize(pInitArgs); });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return guarded([&] { return finalize(pReserved); });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return with_state([&](State &) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_INFO{};
    pInfo->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    // The standard's text fields have a fixed width, are padded with blanks and carry no
    // terminating null, so the width passed is the sizeof of the field itself.
    copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "qktoken");
    copy_padded(pInfo->libraryDescription, sizeof pInfo->libraryDescription,
                "QK10/QK210 token PKCS#11 module");
    pInfo->libraryVersion = {QKTOKEN_PKCS11_VERSION_MAJOR, QKTOKEN_PKCS11_VERSION_MINOR};
    return CKR_OK;
  });
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // Asks for no State, since an application fetches this table first and reaches C_Initialize
  // through it.
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &function_list();
  return CKR_OK;
}

}  // namespace qkp11::entry

// A long-lived application of the module, steered line by line: it opens a
// session on the first token and then runs what stdin asks, answering each
// line with the call's return value in hexadecimal.
//   login PIN          C_Login as the user
//   sign               C_SignInit and C_Sign (SHA256-RSA-PKCS) with the private key
//   setpin OLD NEW     C_SetPIN
//   quit               C_Finalize and exit
// Usage: p11_login_worker MODULE
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

CK_UTF8CHAR *text(std::string &s) { return reinterpret_cast<CK_UTF8CHAR *>(s.data()); }

CK_RV sign(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE filter = {CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG n = 0;
  CK_RV rv = p11->C_FindObjectsInit(session, &filter, 1);
  if (rv != CKR_OK) return rv;
  rv = p11->C_FindObjects(session, &key, 1, &n);
  p11->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return rv;
  if (n == 0) return CKR_KEY_HANDLE_INVALID;   // the private key shows only while logged in
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  rv = p11->C_SignInit(session, &mechanism, key);
  if (rv != CKR_OK) return rv;
  CK_BYTE message[] = "a message";
  CK_BYTE signature[128];
  CK_ULONG length = sizeof signature;
  return p11->C_Sign(session, message, sizeof message - 1, signature, &length);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  void *module = dlopen(argv[1], RTLD_NOW);
  if (module == nullptr) return 2;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST *p11 = nullptr;
  if (get == nullptr || get(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK) return 2;
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
      p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                         &session) != CKR_OK) {
    return 3;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, first, second;
    words >> command >> first >> second;
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (command == "login") {
      rv = p11->C_Login(session, CKU_USER, text(first), first.size());
    } else if (command == "sign") {
      rv = sign(p11, session);
    } else if (command == "setpin") {
      rv = p11->C_SetPIN(session, text(first), first.size(), text(second), second.size());
    } else if (command == "quit") {
      break;
    }
    std::printf("%lx\n", rv);
    std::fflush(stdout);
  }
  return p11->C_Finalize(nullptr) == CKR_OK ? 0 : 1;
}

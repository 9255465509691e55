// One of several processes signing at the same time through the module:
// logs in, makes COUNT signatures (SHA256-RSA-PKCS) of messages of its own
// and writes "message signature" lines (hexadecimal) to OUTPUT.
// Usage: p11_sign_worker MODULE PIN COUNT OUTPUT
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "worker_module.h"

namespace {

// Gives 1 for a failed module call, so main can return it directly; 2 stands for bad arguments, a
// module that does not load or an output file that does not open.
int fail(const char *what, CK_RV rv) {
  std::fprintf(stderr, "%s: 0x%lx\n", what, rv);
  return 1;
}

void put_hex(FILE *f, const unsigned char *p, std::size_t n) {
  // Two digits a byte, so 0x0A prints as "0A" and a reader can split the text in pairs.
  for (std::size_t i = 0; i < n; ++i) std::fprintf(f, "%02X", p[i]);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  CK_FUNCTION_LIST *p11 = p11test::load_module(argv[1]);
  if (p11 == nullptr) return 2;
  CK_RV rv = p11->C_Initialize(nullptr);
  if (rv != CKR_OK) return fail("C_Initialize", rv);
  CK_SLOT_ID slot = 0;
  // Goes in as room for one slot, so a second token makes the call fail and exactly one must be
  // present.
  CK_ULONG count = 1;
  rv = p11->C_GetSlotList(CK_TRUE, &slot, &count);
  if (rv != CKR_OK || count != 1) return fail("C_GetSlotList", rv);
  CK_SESSION_HANDLE session = 0;
  rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) return fail("C_OpenSession", rv);
  rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(argv[2]),
                    std::strlen(argv[2]));
  if (rv != CKR_OK) return fail("C_Login", rv);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE filter = {CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE key = 0;
  // Asks for at most one handle, so the first private key found is used; count is reused for the
  // number returned.
  if (p11->C_FindObjectsInit(session, &filter, 1) != CKR_OK ||
      p11->C_FindObjects(session, &key, 1, &count) != CKR_OK || count != 1) {
    return fail("C_FindObjects", CKR_GENERAL_ERROR);
  }
  p11->C_FindObjectsFinal(session);
  FILE *out = std::fopen(argv[4], "w");
  if (out == nullptr) return 2;
  const int n = std::stoi(argv[3]);
  for (int i = 0; i < n; ++i) {
    // The process id and index make each message distinct among workers running together, such as
    // "process 4711 message 0".
    const std::string message = "process " + std::to_string(getpid()) + " message " + std::to_string(i);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char signature[128];
    // Set anew in each round, because C_Sign overwrites it with the length written.
    CK_ULONG length = sizeof signature;
    // C_Sign ends the operation, so each message needs its own C_SignInit.
    rv = p11->C_SignInit(session, &mechanism, key);
    if (rv == CKR_OK) {
      rv = p11->C_Sign(session, reinterpret_cast<CK_BYTE *>(const_cast<char *>(message.data())),
                       message.size(), signature, &length);
    }
    if (rv != CKR_OK) return fail("C_Sign", rv);
    put_hex(out, reinterpret_cast<const unsigned char *>(message.data()), message.size());
    std::fputc(' ', out);
    put_hex(out, signature, length);
    std::fputc('\n', out);
  }
  std::fclose(out);
  return p11->C_Finalize(nullptr) == CKR_OK ? 0 : 1;
}

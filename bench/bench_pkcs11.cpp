// C_Sign through the PKCS#11 module against its floor: the exchanges a
// signature must make (PIN verification, the seven-frame private operation,
// the security state reset). Two floors: the same three operations through
// the library in one transaction (what the module adds on top of the
// library: encoding, the host's check of the signature, sessions), and the
// module's own wire frames replayed with libusb 0.1 directly (everything the
// host adds).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "compare.h"
#include "p11_bench.h"
#include "qktoken.h"
#include "rig.h"

namespace qkbench {
namespace {

constexpr int kPrivateKeyFrames = 7;

// A session logged in as the user, on a token whose key pair the module
// just made; returns the private key.
CK_OBJECT_HANDLE signing_session(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE &session) {
  check(p11->C_Initialize(nullptr), "C_Initialize");
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  check(p11->C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
  check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        "C_OpenSession");
  check(p11->C_Login(session, CKU_SO, pin(kSoPinText), 16), "C_Login SO");
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  check(p11->C_GenerateKeyPair(session, &gen, nullptr, 0, nullptr, 0, &pub, &priv),
        "C_GenerateKeyPair");
  check(p11->C_Logout(session), "C_Logout");
  check(p11->C_Login(session, CKU_USER, pin(kUserPinText), 16), "C_Login");
  return priv;
}

enum class Floor { kLibrary, kWire };

// What ssh-agent signs: a SHA-512 DigestInfo (RSA-PKCS); or a message
// hashed by the module (SHA256-RSA-PKCS).
void BM_Pkcs11Sign(benchmark::State &st, qksim::Model model, CK_MECHANISM_TYPE mechanism,
                   Floor kind) {
  qksim::Simulator sim({simulated_token(model)});
  auto raw = open_raw_devices();
  if (raw.size() != 1) fail("expected one simulated device");
  module_settings();
  CK_FUNCTION_LIST *p11 = load_module();
  CK_SESSION_HANDLE session = 0;
  const CK_OBJECT_HANDLE key = signing_session(p11, session);
  std::vector<CK_BYTE> data(mechanism == CKM_RSA_PKCS ? 83 : 32, 0x5A);
  CK_BYTE signature[128];
  auto lib = [&] {
    CK_MECHANISM m = {mechanism, nullptr, 0};
    CK_ULONG length = sizeof signature;
    check(p11->C_SignInit(session, &m, key), "C_SignInit");
    check(p11->C_Sign(session, data.data(), data.size(), signature, &length), "C_Sign");
  };
  sim.clear_frames(0);
  lib();
  const auto frames = wire_commands(sim, 0);
  if (frames.size() != kPrivateKeyFrames + 2) fail("C_Sign made other exchanges than the three");
  sim.clear_frames(0);

  // The library's floor: the same operations, this process's own handle.
  const auto handles = find_and_open(1, 1);
  const int h = handles[0];
  unsigned char block[QK_RSA_BLOCK_SIZE];
  auto library = [&] {
    block[0] = 0;
    std::memset(block + 1, 0x5A, sizeof block - 1);
    int length = QK_RSA_BLOCK_SIZE;
    if (qk_BeginTransaction(h) != QK_OK || qk_Verify(h, QK_PIN_USER, kUserPinText) != QK_OK ||
        qk_RSAPrivateEncrypt(h, block, &length, 2) != QK_OK || qk_ResetSecurityState(h) != QK_OK ||
        qk_EndTransaction(h) != QK_OK) {
      fail("library floor");
    }
  };
  auto wire = [&] { replay(raw[0], frames); };
  qksim::reset_pause_counts();
  const Samples samples = kind == Floor::kLibrary ? interleave(st, 1, library, lib)
                                                  : interleave(st, 1, wire, lib);
  report(st, samples, static_cast<int>(frames.size()));
  st.counters["poll_pauses"] = static_cast<double>(qksim::pause_counts().usleeps);
  st.counters["exchanges"] = static_cast<double>(frames.size());
  close_all(handles);
  p11->C_Finalize(nullptr);
}
#define QK_PKCS11_SIGN(name, model, mechanism, floor)                        \
  BENCHMARK_CAPTURE(BM_Pkcs11Sign, name, qksim::Model::model, mechanism, floor) \
      ->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond)
QK_PKCS11_SIGN(QK210_RSA_PKCS_over_library, QK210, CKM_RSA_PKCS, Floor::kLibrary);
QK_PKCS11_SIGN(QK210_SHA256_RSA_PKCS_over_library, QK210, CKM_SHA256_RSA_PKCS, Floor::kLibrary);
QK_PKCS11_SIGN(QK10_RSA_PKCS_over_library, QK10, CKM_RSA_PKCS, Floor::kLibrary);
QK_PKCS11_SIGN(QK210_RSA_PKCS_over_wire, QK210, CKM_RSA_PKCS, Floor::kWire);
QK_PKCS11_SIGN(QK10_RSA_PKCS_over_wire, QK10, CKM_RSA_PKCS, Floor::kWire);
#undef QK_PKCS11_SIGN

}  // namespace
}  // namespace qkbench

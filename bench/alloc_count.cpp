// Heap allocations made while the library runs a full sequence of
// operations against two simulated tokens (one QK210, one QK10).
//
// The allocation recorder (alloc_trace.h) keeps the call stack of every
// allocation made while a phase is being counted. Afterwards each one is
// charged to the first object on the stack that is neither this program nor
// the C library, so that an fopen or strdup the library makes counts as the
// library's own, while a usb_open counts as libusb's.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "alloc_trace.h"
#include "qktoken.h"
#include "rig.h"

namespace {

const char *const kPhases[] = {
    "settings load (once per process)", "discovery (qk_FindToken)", "open (2 tokens)",
    "operations (both tokens)", "close (2 tokens)"};
enum Phase { kSettings, kDiscovery, kOpen, kOperations, kClose, kPhaseCount };

std::vector<std::string> g_failed;   // filled outside the counted phases

Phase g_phase = kSettings;   // the one being counted

struct Counted {
  explicit Counted(Phase p) {
    g_phase = p;
    alloc_trace::start(p);
  }
  ~Counted() { alloc_trace::stop(); }
};

void expect(const char *what, int rc) {
  if (rc == QK_OK) return;
  alloc_trace::stop();   // noting the failure is not the library's
  g_failed.push_back(std::string(what) + " -> " + std::to_string(rc));
  alloc_trace::start(g_phase);
}

void operations(int h) {
  static std::array<unsigned char, QK_DATA_AREA_SIZE> area{};
  unsigned char serial[8], random[16], digest[16], modulus[128], exponent[128], block[128];
  unsigned short version = 0;
  char sn[120];
  int length = 0;
  const char hmac_key[33] = "0123456789abcdef0123456789abcdef";
  const char tdes_key[17] = "fedcba9876543210";
  const char message[] = "allocation count";

  expect("qk_Verify user", qk_Verify(h, QK_PIN_USER, qkbench::kUserPinText));
  expect("qk_GetSN", qk_GetSN(h, serial));
  expect("qk_GenRandom", qk_GenRandom(h, random));
  expect("qk_GetVersion", qk_GetVersion(h, &version));
  expect("qk_TurnOnLED", qk_TurnOnLED(h));
  expect("qk_TurnOffLED", qk_TurnOffLED(h));
  expect("qk_Write", qk_Write(h, 0, QK_DATA_AREA_SIZE, area.data()));
  expect("qk_Read", qk_Read(h, 0, QK_DATA_AREA_SIZE, area.data()));
  expect("qk_Verify SO", qk_Verify(h, QK_PIN_SO, qkbench::kSoPinText));
  expect("qk_SetSNEx", qk_SetSNEx(h, "bench serial", 12));
  length = sizeof sn;
  expect("qk_GetSNEx", qk_GetSNEx(h, sn, &length));
  expect("qk_SetKeyEx HMAC", qk_SetKeyEx(h, QK_KEY_HMAC_MD5, 1, hmac_key));
  expect("qk_SetKeyEx 3DES", qk_SetKeyEx(h, QK_KEY_TDES, 2, tdes_key));
  expect("qk_HMAC_MD5", qk_HMAC_MD5(h, 1, static_cast<int>(std::strlen(message)), message, digest));
  std::memset(block, 0x33, 64);
  expect("qk_TDesEncrypt", qk_TDesEncrypt(h, 2, block, 64));
  expect("qk_TDesDecrypt", qk_TDesDecrypt(h, 2, block, 64));
  expect("qk_RSAGenKey", qk_RSAGenKey(h, 1024, modulus, exponent));
  expect("qk_RSASetKey", qk_RSASetKey(h, 0, modulus, exponent));
  std::memcpy(block, "twenty bytes of text", 20);
  length = 20;
  expect("qk_RSAPrivateEncrypt", qk_RSAPrivateEncrypt(h, block, &length, 1));
  length = 128;
  expect("qk_RSAPublicDecrypt", qk_RSAPublicDecrypt(h, block, &length, 1));
  length = 20;
  expect("qk_RSAPublicEncrypt", qk_RSAPublicEncrypt(h, block, &length, 1));
  length = 128;
  expect("qk_RSAPrivateDecrypt", qk_RSAPrivateDecrypt(h, block, &length, 1));
  expect("qk_ChangeUserPIN", qk_ChangeUserPIN(h, qkbench::kUserPinText, "3333333333333333"));
  expect("qk_ResetPIN", qk_ResetPIN(h, qkbench::kSoPinText));
  expect("qk_ResetSecurityState", qk_ResetSecurityState(h));
  expect("qk_LogOff", qk_LogOff(h));
}

struct Owner {
  int count = 0;
  size_t bytes = 0;
  std::map<std::string, int> sites;
};

// First object on the stack that is neither this program nor the C library.
std::string owner_of(const alloc_trace::Allocation &allocation, std::string &site) {
  static const void *const self = alloc_trace::object_base(reinterpret_cast<void *>(&expect));
  static const void *const libc = alloc_trace::object_base(dlsym(RTLD_DEFAULT, "__libc_malloc"));
  const auto frame = alloc_trace::first_frame(
      allocation, [](const Dl_info &info) { return info.dli_fbase != self && info.dli_fbase != libc; });
  if (!frame) {
    site = "-";
    return "(this program)";
  }
  site = frame->dli_sname != nullptr ? frame->dli_sname : "?";
  const char *slash = std::strrchr(frame->dli_fname, '/');
  return slash != nullptr ? slash + 1 : frame->dli_fname;
}

// "usb_open x2, usb_os_find_busses x2": where the object allocated.
std::string sites_text(const Owner &o) {
  std::string text;
  for (const auto &[site, n] : o.sites) text += (text.empty() ? "" : ", ") + site + " x" + std::to_string(n);
  return text;
}

std::string owner_text(const std::string &owner, const Owner &o) {
  return "`" + owner + "`: " + std::to_string(o.count) + " allocations, " + std::to_string(o.bytes) +
         " bytes (" + sites_text(o) + ")";
}

}  // namespace

int main() {
  if (const char *p = std::getenv("LD_PRELOAD"); p == nullptr || !std::strstr(p, "qksim_preload")) {
    std::fprintf(stderr, "run with the simulator's interposer preloaded (see bench/run.sh)\n");
    return 2;
  }
  std::vector<qksim::TokenSpec> tokens{qkbench::simulated_token(qksim::Model::QK210),
                                      qkbench::simulated_token(qksim::Model::QK10)};
  qksim::Simulator sim(tokens);
  int count = 0, handles[2] = {-1, -1};
  {
    Counted c(kSettings);
    expect("qk_GetSettingsStatus", qk_GetSettingsStatus(nullptr, nullptr));
  }
  {
    Counted c(kDiscovery);
    expect("qk_FindToken", qk_FindToken(qkbench::kPidText, &count));
  }
  if (count != 2) qkbench::fail("expected two tokens, found " + std::to_string(count));
  {
    Counted c(kOpen);
    for (int i = 0; i < 2; ++i) expect("qk_OpenToken", qk_OpenToken(&handles[i], qkbench::kPidText, i + 1));
  }
  {
    Counted c(kOperations);
    for (int h : handles) operations(h);
  }
  {
    Counted c(kClose);
    for (int h : handles) expect("qk_CloseToken", qk_CloseToken(h));
  }

  std::map<std::string, Owner> by_phase_owner[kPhaseCount];
  for (const alloc_trace::Allocation &allocation : alloc_trace::recorded()) {
    std::string site;
    const std::string owner = owner_of(allocation, site);
    Owner &o = by_phase_owner[allocation.phase][owner];
    ++o.count;
    o.bytes += allocation.bytes;
    ++o.sites[site];
  }

  // As the table of docs/performance.md prints it: one row a phase, the
  // library's own allocations apart from those of the objects it calls.
  int library_own = 0;
  std::printf("Heap allocations per phase, charged to the first object on the stack\n"
              "that is neither this program nor the C library:\n\n"
              "| phase | library's own | other objects (called by the library) |\n"
              "|---|---:|---|\n");
  for (int p = 0; p < kPhaseCount; ++p) {
    int own = 0;
    std::string own_sites, others;
    for (const auto &[owner, o] : by_phase_owner[p]) {
      if (owner.rfind("libqktoken", 0) == 0) {
        own += o.count;
        own_sites = " (" + sites_text(o) + ")";
      } else {
        others += (others.empty() ? "" : "; ") + owner_text(owner, o);
      }
    }
    if (p != kSettings) library_own += own;
    std::printf("| %s | %d%s | %s |\n", kPhases[p], own, own_sites.c_str(),
                others.empty() ? "–" : others.c_str());
  }
  std::printf("\n");
  if (alloc_trace::overflowed()) std::printf("  (record table full: counts are a lower bound)\n");
  std::printf("Library's own allocations outside the settings load: %d (goal: none)\n", library_own);
  for (const auto &f : g_failed) std::printf("  note: %s\n", f.c_str());
  return 0;
}

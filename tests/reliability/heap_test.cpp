// The library allocates nothing on its operation paths. This binary replaces
// malloc and its relatives (forwarding to the C library's own) and, while a
// window is open, attributes every allocation to the innermost module on the
// call stack that is one of: the library, libusb or the simulator's
// interposer (what the library calls to reach the token), or this test. The
// C library, libcrypto and the unwinder are passed through, so an allocation
// that the library causes inside them still counts as the library's.
// Not built with the sanitizers, which bring their own allocator.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "api_test_support.h"
#include "qktoken.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

enum Owner { kLibrary, kUsb, kTest, kUnknown, kOwners };

struct Tally {
  std::atomic<bool> open{false};
  std::atomic<unsigned> count[kOwners]{};
  std::array<void *, 32> first_library_stack{};
  std::atomic<int> first_library_depth{0};
};
Tally g_tally;
thread_local bool t_inside = false;

const void *g_library_base = nullptr;
const void *g_test_base = nullptr;

bool in_module(const void *address, const char *name_part, const void *base) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  if (base != nullptr) return info.dli_fbase == base;
  return strstr(info.dli_fname, name_part) != nullptr;
}

Owner owner_of(void *const *frames, int depth) {
  for (int i = 0; i < depth; ++i) {
    if (in_module(frames[i], nullptr, g_library_base)) return kLibrary;
    if (in_module(frames[i], "libusb", nullptr) || in_module(frames[i], "qksim_preload", nullptr)) return kUsb;
    if (in_module(frames[i], nullptr, g_test_base)) return kTest;
  }
  return kUnknown;
}

void note(void *caller) {
  if (!g_tally.open.load() || t_inside) return;
  t_inside = true;
  void *frames[32];
  const int depth = backtrace(frames, 32);
  int start = 0;  // from the caller of malloc on
  while (start < depth && frames[start] != caller) ++start;
  if (start == depth) start = 0;
  const Owner owner = owner_of(frames + start, depth - start);
  if (owner == kLibrary && g_tally.count[kLibrary].load() == 0) {
    const int n = depth - start < 32 ? depth - start : 32;
    for (int i = 0; i < n; ++i) g_tally.first_library_stack[static_cast<std::size_t>(i)] = frames[start + i];
    g_tally.first_library_depth = n;
  }
  ++g_tally.count[owner];
  t_inside = false;
}

}  // namespace

extern "C" {

void *malloc(size_t n) {
  note(__builtin_return_address(0));
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  note(__builtin_return_address(0));
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  note(__builtin_return_address(0));
  return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
  note(__builtin_return_address(0));
  return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
  note(__builtin_return_address(0));
  return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
  note(__builtin_return_address(0));
  void *p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void *p) { __libc_free(p); }

}  // extern "C"

namespace reliability {
namespace {

// Counts the allocations of each owner from construction to destruction.
class Window {
 public:
  Window() {
    for (auto &c : g_tally.count) c = 0;
    g_tally.first_library_depth = 0;
    g_tally.open = true;
  }
  ~Window() { g_tally.open = false; }
  Window(const Window &) = delete;
  Window &operator=(const Window &) = delete;

  unsigned operator[](Owner o) const { return g_tally.count[o].load(); }
  void close() { g_tally.open = false; }
};

std::string first_library_stack() {
  const int n = g_tally.first_library_depth.load();
  std::string out;
  char **names = backtrace_symbols(g_tally.first_library_stack.data(), n);
  for (int i = 0; names != nullptr && i < n; ++i) out += std::string("\n  ") + names[i];
  ::free(names);
  return out;
}

class ReliabilityHeap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&qk_FindToken), &info);
    g_library_base = info.dli_fbase;
    dladdr(reinterpret_cast<void *>(&owner_of), &info);
    g_test_base = info.dli_fbase;
    void *warm[4];
    backtrace(warm, 4);  // loads the unwinder before any window opens
  }

  void SetUp() override {
    sim = std::make_unique<qksim::Simulator>(std::vector<qksim::TokenSpec>{apitest::token_spec()});
    apitest::write_settings(sim->root());
  }

  // Every operation of the API, each of which must succeed.
  int run_operations() {
    unsigned char buf[256] = {}, pub[128], priv[128], block[128] = {};
    char text[128] = "extended serial";
    int rc = 0, n = 0;
    unsigned short version = 0;
    auto step = [&rc](int r) { if (rc == QK_OK) rc = r; };
    step(qk_Verify(handle, QK_PIN_SO, apitest::kSoPinText));
    step(qk_GetSN(handle, buf));
    step(qk_GenRandom(handle, buf));
    step(qk_TurnOnLED(handle));
    step(qk_TurnOffLED(handle));
    step(qk_Write(handle, 200, 125, buf));
    step(qk_Read(handle, 200, 125, buf));
    step(qk_SetupToken(handle, 3, 5, 0, 0));
    step(qk_SetKey(handle, 1, "an HMAC-MD5 key of 32 characters"));
    step(qk_SetKeyEx(handle, QK_KEY_TDES, 2, "a 3DES key of 16"));
    step(qk_HMAC_MD5(handle, 1, 5, "hello", buf));
    step(qk_SetSNEx(handle, text, 15));
    n = 100;
    step(qk_GetSNEx(handle, text, &n));
    step(qk_GetVersion(handle, &version));
    step(qk_RSAGenKey(handle, 1024, pub, priv));
    step(qk_RSASetKey(handle, 0, pub, priv));
    n = 20;
    step(qk_RSAPublicEncrypt(handle, block, &n, 1));
    step(qk_RSAPrivateDecrypt(handle, block, &n, 1));
    n = 20;
    step(qk_RSAPrivateEncrypt(handle, block, &n, 1));
    step(qk_RSAPublicDecrypt(handle, block, &n, 1));
    step(qk_TDesEncrypt(handle, 2, buf, 120));
    step(qk_TDesDecrypt(handle, 2, buf, 120));
    step(qk_ResetPIN(handle, apitest::kSoPinText));
    step(qk_Verify(handle, QK_PIN_USER, "3132333435363738"));  // the default user PIN
    step(qk_ChangeUserPIN(handle, "3132333435363738", apitest::kUserPinText));
    step(qk_ResetSecurityState(handle));
    step(qk_LogOff(handle));
    return rc;
  }

  std::unique_ptr<qksim::Simulator> sim;
  int handle = -1;
};

TEST_F(ReliabilityHeap, OperationsAllocateNothing) {
  int count = 0;
  {
    // Discovery: libusb builds its device list, the library itself nothing.
    Window discovery;
    const int rc = qk_FindToken(apitest::kPidText, &count);
    discovery.close();
    ASSERT_EQ(rc, QK_OK);
    EXPECT_GT(discovery[kUsb], 0u) << "the counter sees libusb's allocations";
    EXPECT_EQ(discovery[kLibrary], 0u) << first_library_stack();
  }
  ASSERT_EQ(qk_OpenToken(&handle, apitest::kPidText, 1), QK_OK);

  for (int pass = 1; pass <= 2; ++pass) {
    Window window;
    const int rc = run_operations();
    window.close();
    ASSERT_EQ(rc, QK_OK) << "pass " << pass;
    EXPECT_EQ(window[kLibrary], 0u) << "pass " << pass << ", first one from:" << first_library_stack();
  }

  Window closing;
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
  closing.close();
  EXPECT_EQ(closing[kLibrary], 0u) << first_library_stack();
}

// The counter works: an allocation made by this test while a window is open
// is seen and put down to the test.
TEST_F(ReliabilityHeap, CounterSeesAllocations) {
  Window window;
  char *copy = strdup("counted");
  window.close();
  ::free(copy);
  EXPECT_EQ(window[kTest], 1u);
  EXPECT_EQ(window[kLibrary], 0u);
}

}  // namespace
}  // namespace reliability

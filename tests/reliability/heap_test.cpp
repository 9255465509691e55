// The library allocates nothing on its operation paths. The allocation
// recorder (alloc_trace.h) keeps the stack of every allocation made while a
// window is open; each one is charged to the innermost object on its stack
// that is one of: the library, libusb or the simulator's interposer (what the
// library calls to reach the token), or this test. The C library, libcrypto
// and the unwinder are passed over, so an allocation that the library causes
// inside them still counts as the library's.
// Not built with the sanitizers, which bring their own allocator.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <string.h>

#include <array>
#include <cstdlib>
#include <string>

#include "alloc_trace.h"
#include "api_test_support.h"
#include "qktoken.h"

namespace reliability {
namespace {

enum Owner { kLibrary, kUsb, kTest, kUnknown, kOwners };

const void *g_library_base = nullptr;
const void *g_test_base = nullptr;

bool is_usb(const Dl_info &info) {
  return strstr(info.dli_fname, "libusb") != nullptr || strstr(info.dli_fname, "qksim_preload") != nullptr;
}

Owner owner_of(const alloc_trace::Allocation &allocation) {
  const auto frame = alloc_trace::first_frame(allocation, [](const Dl_info &info) {
    return info.dli_fbase == g_library_base || info.dli_fbase == g_test_base || is_usb(info);
  });
  if (!frame) return kUnknown;
  if (frame->dli_fbase == g_library_base) return kLibrary;
  return is_usb(*frame) ? kUsb : kTest;
}

// Records the allocations from construction to close (or destruction) and
// counts them by owner.
class Window {
 public:
  Window() {
    alloc_trace::clear();
    alloc_trace::start(0);
  }
  ~Window() { alloc_trace::stop(); }
  Window(const Window &) = delete;
  Window &operator=(const Window &) = delete;

  void close() {
    alloc_trace::stop();
    EXPECT_FALSE(alloc_trace::overflowed()) << "more allocations than the recorder holds";
    for (const alloc_trace::Allocation &allocation : alloc_trace::recorded()) {
      const Owner owner = owner_of(allocation);
      if (owner == kLibrary && count_[kLibrary] == 0) first_library_ = &allocation;
      ++count_[owner];
    }
  }

  unsigned operator[](Owner o) const { return count_[o]; }

  // The stack of the library's first allocation, for the failure message.
  std::string first_library_stack() const {
    if (first_library_ == nullptr) return "";
    std::string out;
    char **names = backtrace_symbols(first_library_->frames, first_library_->depth);
    for (int i = 0; names != nullptr && i < first_library_->depth; ++i) out += std::string("\n  ") + names[i];
    ::free(names);
    return out;
  }

 private:
  std::array<unsigned, kOwners> count_{};
  const alloc_trace::Allocation *first_library_ = nullptr;
};

class ReliabilityHeap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_library_base = alloc_trace::object_base(reinterpret_cast<void *>(&qk_FindToken));
    g_test_base = alloc_trace::object_base(reinterpret_cast<void *>(&is_usb));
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
    EXPECT_EQ(discovery[kLibrary], 0u) << discovery.first_library_stack();
  }
  ASSERT_EQ(qk_OpenToken(&handle, apitest::kPidText, 1), QK_OK);

  for (int pass = 1; pass <= 2; ++pass) {
    Window window;
    const int rc = run_operations();
    window.close();
    ASSERT_EQ(rc, QK_OK) << "pass " << pass;
    EXPECT_EQ(window[kLibrary], 0u) << "pass " << pass << ", first one from:" << window.first_library_stack();
  }

  Window closing;
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
  closing.close();
  EXPECT_EQ(closing[kLibrary], 0u) << closing.first_library_stack();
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

// Behaviour that shows only at the C library's interface: this binary
// defines semget and getrandom itself, so the library's calls land here
// first (an executable's definitions come before the shared libraries').

#include <dlfcn.h>
#include <errno.h>
#include <sys/random.h>
#include <sys/sem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "api_test_support.h"
#include "qktoken.h"

namespace {

std::atomic<int> g_semget_calls{0};

enum class RandomSource { kReal, kFailing, kZeros };
std::atomic<RandomSource> g_random{RandomSource::kReal};

template <typename Fn>
Fn next_definition(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int semget(key_t key, int nsems, int semflg) noexcept {
  static const auto real = next_definition<int (*)(key_t, int, int)>("semget");
  ++g_semget_calls;
  return real(key, nsems, semflg);
}

extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  static const auto real = next_definition<ssize_t (*)(void *, size_t, unsigned int)>("getrandom");
  switch (g_random.load()) {
    case RandomSource::kFailing:
      errno = ENOSYS;
      return -1;
    case RandomSource::kZeros:
      std::memset(buffer, 0, length);
      return static_cast<ssize_t>(length);
    case RandomSource::kReal:
      break;
  }
  return real(buffer, length, flags);
}

namespace apitest {
namespace {

constexpr key_t kSemaphoreKey = 210;

// Discovery over a bus without any token makes no exchange, so every semget
// seen comes from the set-up.
TEST(ApiSemaphoreSetup, OnlyTheFirstDiscoveryLooksTheSetUp) {
  if (bInit != 0) GTEST_SKIP() << "needs a process of its own (ctest runs each case alone)";
  auto desc = token_spec();
  desc.vendor_id = 0x1111;  // another device on the bus
  qksim::Simulator sim({desc});
  write_settings(sim.root());
  int count = -1;

  g_semget_calls = 0;
  EXPECT_EQ(qk_FindToken(kPidText, &count), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(count, 0);
  EXPECT_GE(g_semget_calls.load(), 1);
  EXPECT_EQ(bInit, 1);
  const int first_semid = semid;
  EXPECT_GE(first_semid, 0);
  EXPECT_EQ(first_semid, semget(kSemaphoreKey, 1, 0)) << "semid names the machine's set";

  g_semget_calls = 0;
  EXPECT_EQ(qk_FindToken(kPidText, &count), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(g_semget_calls.load(), 0) << "no new look-up or creation";
  EXPECT_EQ(semid, first_semid);
  EXPECT_EQ(bInit, 1);
}

class ApiRandomSource : public TokenTest {
 protected:
  void TearDown() override {
    g_random = RandomSource::kReal;
    TokenTest::TearDown();
  }
};

// Without good random bytes no type-2 block is made, and nothing reaches the
// token in its place.
TEST_F(ApiRandomSource, NoBlockWithoutRandomBytes) {
  const unsigned char data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto source : {RandomSource::kFailing, RandomSource::kZeros}) {
    g_random = source;
    std::array<unsigned char, 128> block;
    block.fill(0xA5);
    EXPECT_EQ(Padding_PKCS1_2(data, 16, block.data()), -1);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0xA5; }));
    EXPECT_EQ(Padding_PKCS1_1(data, 16, block.data()), 128) << "type 1 needs no random bytes";

    std::array<unsigned char, 128> buffer{};
    std::copy(data, data + 16, buffer.begin());
    const auto before = buffer;
    int length = 16;
    EXPECT_EQ(qk_RSAPublicEncrypt(handle, buffer.data(), &length, 1), QK_ERR_NOT_SUPPORTED);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(buffer, before);
    EXPECT_TRUE(sent().empty());
  }
  g_random = RandomSource::kReal;
  std::array<unsigned char, 128> block{};
  EXPECT_EQ(Padding_PKCS1_2(data, 16, block.data()), 128);
}

}  // namespace
}  // namespace apitest

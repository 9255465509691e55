// A token unplugged in the middle of an exchange and of multi-frame
// operations: the call fails at once with a negative code, the caller's
// buffers hold what the failure rules say, and the next discovery finds the
// token again once it is back.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <vector>

#include "api_test_support.h"
#include "evp_reference.h"
#include "qktoken.h"

namespace reliability {
namespace {

constexpr unsigned char kCanary = 0xC5;
constexpr char kTdesKey[] = "unplug 3des key!";   // 16 bytes
constexpr int kTdesSlot = 2;

class ReliabilityUnplug : public apitest::TokenTest {
 protected:
  void SetUp() override {
    apitest::TokenTest::SetUp();
    if (HasFatalFailure()) return;
    qksim::reset_pause_counts();
  }

  // The call ended at once: a device that is gone costs no poll pause.
  void expect_no_pause() { EXPECT_EQ(qksim::pause_counts().usleeps, 0u) << "no fetch was retried"; }

  // The token comes back; discovery, opening and an exchange work again.
  void expect_recovery() {
    sim->plug(0);
    int count = 0;
    ASSERT_EQ(qk_FindToken(apitest::kPidText, &count), QK_OK);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(qk_OpenToken(&handle, apitest::kPidText, 1), QK_OK);
    unsigned char serial[8];
    EXPECT_EQ(qk_GetSN(handle, serial), QK_OK);
  }

  std::size_t commands_sent() const { return sent().size(); }
};

TEST_F(ReliabilityUnplug, SingleExchange) {
  sim->unplug_after(0, 0);  // takes the command and is gone before answering
  std::array<unsigned char, 8> serial;
  serial.fill(kCanary);
  EXPECT_LT(qk_GetSN(handle, serial.data()), 0);
  EXPECT_TRUE(std::all_of(serial.begin(), serial.end(), [](unsigned char b) { return b == kCanary; }));
  expect_no_pause();
  expect_recovery();
}

TEST_F(ReliabilityUnplug, ChunkedReadKeepsTheChunksBefore) {
  const auto area = sim->state(0).data_area;
  std::vector<unsigned char> buffer(125, kCanary);
  sim->unplug_after(0, 1);  // the first chunk is answered, the second is not
  EXPECT_LT(qk_Read(handle, 200, 125, buffer.data()), 0);
  EXPECT_EQ(commands_sent(), 2u) << "no third chunk is sent";
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 60, area.begin() + 200)) << "first chunk read";
  EXPECT_TRUE(std::all_of(buffer.begin() + 60, buffer.end(), [](unsigned char b) { return b == kCanary; }))
      << "the failing chunk and the rest are not written";
  expect_no_pause();
  expect_recovery();
}

TEST_F(ReliabilityUnplug, ChunkedWriteStoresTheChunksBefore) {
  verify_so();
  const auto before = sim->state(0).data_area;
  std::vector<unsigned char> data(125);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(0x40 + i);
  sim->unplug_after(0, 1);
  EXPECT_LT(qk_Write(handle, 200, 125, data.data()), 0);
  const auto after = sim->state(0).data_area;
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 60, after.begin() + 200)) << "first chunk stored";
  EXPECT_TRUE(std::equal(after.begin() + 260, after.begin() + 325, before.begin() + 260)) << "the rest is not";
  expect_no_pause();
  expect_recovery();
}

// RSA public operation: frames 0..4 answered, frame 5 taken and not answered.
// The buffer then holds, in the token's order, the 60 result bytes of frame 4
// and zeros.
TEST_F(ReliabilityUnplug, RsaOperationLeavesPartialResultAndZeros) {
  verify_so();
  std::array<unsigned char, 128> modulus{}, exponent{};
  ASSERT_EQ(qk_RSAGenKey(handle, 1024, modulus.data(), exponent.data()), QK_OK);
  std::array<unsigned char, 128> input{};
  for (std::size_t i = 1; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i * 7);

  // The result computed by OpenSSL from the public key: input^65537 mod n.
  BIGNUM *n = BN_bin2bn(modulus.data(), 128, nullptr), *m = BN_bin2bn(input.data(), 128, nullptr);
  BIGNUM *e = BN_new(), *r = BN_new();
  BN_CTX *ctx = BN_CTX_new();
  BN_set_word(e, 65537);
  BN_mod_exp(r, m, e, n, ctx);
  std::array<unsigned char, 128> result{};
  BN_bn2binpad(r, result.data(), 128);
  BN_free(n), BN_free(m), BN_free(e), BN_free(r), BN_CTX_free(ctx);
  std::reverse(result.begin(), result.end());  // the token's order

  sim->clear_frames(0);
  std::array<unsigned char, 128> data = input;
  sim->unplug_after(0, 5);
  EXPECT_LT(QK_RSAPubCompute(handle, 1, data.data(), 128), 0);
  EXPECT_EQ(commands_sent(), 6u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 60, result.begin())) << "result bytes of frame 4";
  EXPECT_TRUE(std::all_of(data.begin() + 60, data.end(), [](unsigned char b) { return b == 0; }));
  expect_no_pause();
  expect_recovery();
}

TEST_F(ReliabilityUnplug, PaddedPrivateOperationClearsTheLength) {
  verify_so();
  std::array<unsigned char, 128> modulus{}, exponent{};
  ASSERT_EQ(qk_RSAGenKey(handle, 1024, modulus.data(), exponent.data()), QK_OK);
  std::array<unsigned char, 128> data{};
  int length = 20;
  sim->unplug_after(0, 3);
  EXPECT_LT(qk_RSAPrivateEncrypt(handle, data.data(), &length, 1), 0);
  EXPECT_EQ(length, 0);
  expect_recovery();
}

// 3DES over 120 bytes goes as chunks of 56, 56 and 8: the first is replaced
// by its result, the failing second and the third are left as they were.
TEST_F(ReliabilityUnplug, TdesKeepsTheChunksBefore) {
  verify_so();
  ASSERT_EQ(qk_SetKeyEx(handle, QK_KEY_TDES, kTdesSlot, kTdesKey), QK_OK);
  std::vector<unsigned char> plain(120);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 3 + 1);
  const std::vector<uint8_t> expected = hidtest::evp_ecb(
      "des-ede-ecb", reinterpret_cast<const uint8_t *>(kTdesKey), plain.data(), 56, true);

  std::vector<unsigned char> data = plain;
  sim->unplug_after(0, 1);
  EXPECT_LT(qk_TDesEncrypt(handle, kTdesSlot, data.data(), 120), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 56, expected.begin())) << "first chunk encrypted";
  EXPECT_TRUE(std::equal(data.begin() + 56, data.end(), plain.begin() + 56)) << "the rest untouched";
  expect_no_pause();
  expect_recovery();
}

// A token that stays but never answers: the poll gives up after its bound of
// 60 pauses of 500 ms with -ETIMEDOUT, and the operation ends there.
TEST_F(ReliabilityUnplug, SilentTokenEndsAtThePollBound) {
  std::vector<unsigned char> buffer(125, kCanary);
  sim->fail_get_report(0, 61);
  EXPECT_EQ(qk_Read(handle, 200, 125, buffer.data()), -ETIMEDOUT);
  EXPECT_EQ(commands_sent(), 1u) << "the operation stops at the first failing chunk";
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == kCanary; }));
  const qksim::PauseCounts pauses = qksim::pause_counts();
  EXPECT_EQ(pauses.usleeps, 60u);
  EXPECT_EQ(pauses.usleep_micros, 60u * 500000u);
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK) << "the token answers again";
}

}  // namespace
}  // namespace reliability

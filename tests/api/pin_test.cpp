// PIN reset and change: the exchanges they make and what the token holds
// afterwards.

#include <string>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

using ApiPins = TokenTest;

// Drives PIN reset and change through the public API against a simulated token and checks two
// sides: the frames that were sent, and the PINs, attempt counters and login flags the simulator
// holds afterwards. Reset and change share one shape, a verify frame followed by a set frame, and
// a wrong PIN ends either after the first. The API takes PINs as hexadecimal text, while frames
// and token state carry the eight bytes.
std::vector<uint8_t> vec(const std::array<uint8_t, 8> &a) { return {a.begin(), a.end()}; }

const std::vector<uint8_t> kSoPin(8, 0x11);
const std::vector<uint8_t> kUserPin(8, 0x22);

// Byte 1 says which PIN is being proved, and the eight PIN bytes start at offset 4.
void expect_verify_frame(const qksim::Frame64 &f, int kind, const std::vector<uint8_t> &pin) {
  EXPECT_EQ(f[0], 0x41);
  EXPECT_EQ(f[1], kind);
  EXPECT_EQ(bytes_of(f, 4, 8), pin);
}

void expect_set_user_pin_frame(const qksim::Frame64 &f, const std::vector<uint8_t> &pin) {
  EXPECT_EQ(f[0], 0x3F);
  EXPECT_EQ(f[1], 0);
  EXPECT_EQ(bytes_of(f, 4, 8), pin);
}

TEST_F(ApiPins, ResetInstallsTheDefaultUserPin) {
  ASSERT_EQ(qk_ResetPIN(handle, kSoPinText), QK_OK);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  expect_verify_frame(frames[0], QK_PIN_SO, kSoPin);
  expect_set_user_pin_frame(frames[1], vec(kDefaultUserPin));
  EXPECT_EQ(vec(sim->state(0).user_pin), vec(kDefaultUserPin));
  // The text is hexadecimal for the bytes 0x31 to 0x38. The frames were copied before this login,
  // so it does not count among the two.
  EXPECT_EQ(qk_Verify(handle, QK_PIN_USER, "3132333435363738"), QK_OK);
}

TEST_F(ApiPins, ResetWithWrongSoPinSetsNothing) {
  const int rc = qk_ResetPIN(handle, "1111111111111112");
  ASSERT_TRUE(QK_IS_PIN_WRONG(rc)) << rc;
  const auto state = sim->state(0);
  // The return code itself carries the attempts left, which must agree with the token's own
  // counter.
  EXPECT_EQ(QK_PIN_ATTEMPTS_LEFT(rc), state.so_attempts_left);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(vec(state.user_pin), kUserPin);
}

TEST_F(ApiPins, ChangeProvesTheOldPinThenSetsTheNewOne) {
  ASSERT_EQ(qk_ChangeUserPIN(handle, kUserPinText, "0123456789abcdef"), QK_OK);
  const std::vector<uint8_t> fresh = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  expect_verify_frame(frames[0], QK_PIN_USER, kUserPin);
  expect_set_user_pin_frame(frames[1], fresh);
  EXPECT_EQ(vec(sim->state(0).user_pin), fresh);
  // The old PIN has to fail now. The login after it spells the new PIN in capitals, so the case of
  // the digits makes no difference.
  EXPECT_TRUE(QK_IS_PIN_WRONG(qk_Verify(handle, QK_PIN_USER, kUserPinText)));
  EXPECT_EQ(qk_Verify(handle, QK_PIN_USER, "0123456789ABCDEF"), QK_OK);
}

TEST_F(ApiPins, ChangeWithWrongOldPinSetsNothing) {
  const int rc = qk_ChangeUserPIN(handle, kSoPinText, "0123456789abcdef");
  ASSERT_TRUE(QK_IS_PIN_WRONG(rc)) << rc;
  const auto state = sim->state(0);
  EXPECT_EQ(QK_PIN_ATTEMPTS_LEFT(rc), state.user_attempts_left);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(vec(state.user_pin), kUserPin);
}

TEST_F(ApiPins, LogOffEndsTheLogin) {
  ASSERT_EQ(qk_Verify(handle, QK_PIN_SO, kSoPinText), QK_OK);
  ASSERT_TRUE(sim->state(0).so_verified);
  ASSERT_EQ(qk_ResetSecurityState(handle), QK_OK);
  EXPECT_FALSE(sim->state(0).so_verified);
  ASSERT_EQ(qk_Verify(handle, QK_PIN_USER, kUserPinText), QK_OK);
  ASSERT_EQ(qk_LogOff(handle), QK_OK);
  EXPECT_FALSE(sim->state(0).user_verified);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 4u);
  // Verify and log-off frames alternate, so the log-offs are at 1 and 3. They differ in their
  // second byte: 0 from qk_ResetSecurityState, 1 from qk_LogOff.
  EXPECT_EQ(bytes_of(frames[1], 0, 2), (std::vector<uint8_t>{0x42, 0x00}));
  EXPECT_EQ(bytes_of(frames[3], 0, 2), (std::vector<uint8_t>{0x42, 0x01}));
}

}  // namespace
}  // namespace apitest

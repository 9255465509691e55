// qk_ResetPIN when the settings name no default user PIN. The settings are
// read once per process, so this runs in a binary of its own.

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

class ApiNoDefaultPin : public TokenTest {
  bool with_default_pin() const override { return false; }
};

TEST_F(ApiNoDefaultPin, ResetIsRefusedBeforeAnyExchange) {
  EXPECT_EQ(qk_ResetPIN(-1, kSoPinText), QK_ERR_NOT_OPEN) << "registration is checked first";
  EXPECT_EQ(qk_ResetPIN(handle, "111"), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_ResetPIN(handle, kSoPinText), QK_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(sent().empty()) << "the SO PIN is not even verified";
  EXPECT_EQ(sim->state(0).user_pin, token_spec().user_pin);
  EXPECT_EQ(qk_ChangeUserPIN(handle, kUserPinText, kSoPinText), QK_OK)
      << "changing the PIN needs no default";
}

}  // namespace
}  // namespace apitest

// qk_ListTokens when the settings hold no transport key. The settings are
// read once per process, so this runs in a binary of its own.

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

TEST(ListWithoutTransportKey, NamesTheQK210AndStillUsesTheQK10) {
  qksim::Simulator sim({token_spec(qksim::Model::QK210), token_spec(qksim::Model::QK10)});
  write_settings(sim.root(), true, "", false);
  qk_token_info list[2] = {};
  int count = 0;
  ASSERT_EQ(qk_ListTokens(list, 2, &count), QK_OK);
  ASSERT_EQ(count, 2);
  int qk210 = 0, qk10 = 0;
  for (const qk_token_info &info : list) {
    if (info.model == QK_MODEL_QK210) {
      ++qk210;
      EXPECT_EQ(info.state, QK_TOKEN_NO_TRANSPORT_KEY);
      EXPECT_EQ(info.have, 0u);
    } else {
      ++qk10;
      EXPECT_EQ(info.model, QK_MODEL_QK10);
      EXPECT_EQ(info.state, QK_TOKEN_USABLE);
    }
  }
  EXPECT_EQ(qk210, 1);
  EXPECT_EQ(qk10, 1);
  for (const auto &f : sim.frames(0)) {
    if (f.command) {
      EXPECT_EQ(f.clear[0], 0xA0) << "without its session key a QK210 is asked nothing";
    }
  }
}

}  // namespace
}  // namespace apitest

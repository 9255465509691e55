// Without a transport key in the settings, QK210 tokens are passed over and
// QK10 tokens still work.
#include <gtest/gtest.h>

#include "qktoken.h"
#include "sim_support.h"

namespace {

using hidtest::commands;
using hidtest::kPid;
using hidtest::token;
using qksim::Model;

TEST(NoTransportKey, SettingsSayWhatIsMissing) {
  unsigned present = 0;
  int line = -1;
  EXPECT_EQ(qk_GetSettingsStatus(&line, &present), QK_SETTINGS_LOADED);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(present, unsigned{QK_SETTING_DEFAULT_USER_PIN});
}

TEST(NoTransportKey, Qk210IsPassedOver) {
  qksim::Simulator sim({token(Model::QK210), token(Model::QK10), token(Model::QK210)});
  int count = -1;
  EXPECT_EQ(QK_Find(kPid.data(), &count), QK_OK);
  EXPECT_EQ(count, 1);
  // The QK210s answered 0xA0 and were not spoken to again.
  for (int t : {0, 2}) {
    const auto cmds = commands(sim, t);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].wire, hidtest::frame({0xA0}));
  }
  int h = -1;
  ASSERT_EQ(QK_Open(0, &h, kPid.data()), QK_OK);
  std::array<uint8_t, 8> serial{};
  EXPECT_EQ(QK_GetHSN(h, serial.data()), QK_OK);
  EXPECT_EQ(serial, token(Model::QK10).serial);
  EXPECT_EQ(QK_CloseHandle(h), QK_OK);
}

TEST(NoTransportKey, OnlyQk210MeansNothingFound) {
  qksim::Simulator sim({token(Model::QK210)});
  int count = -1;
  EXPECT_EQ(QK_Find(kPid.data(), &count), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(count, 0);
}

}  // namespace

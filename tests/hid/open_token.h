// Fixture: one simulated token of the parameter's model, found, opened and
// logged in as SO.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qktoken.h"
#include "sim_support.h"

namespace hidtest {

class OpenTokenTest : public ::testing::TestWithParam<qksim::Model> {
 protected:
  explicit OpenTokenTest(qksim::TokenSpec desc) : sim_({desc}) {}
  OpenTokenTest() : OpenTokenTest(token(GetParam())) {}

  void SetUp() override {
    int count = 0;
    ASSERT_EQ(QK_Find(kPid.data(), &count), QK_OK);
    ASSERT_EQ(QK_Open(0, &h_, kPid.data()), QK_OK);
    // Most commands that change the token need the SO's login.
    const auto so = token(GetParam()).so_pin;
    ASSERT_EQ(QK_VerifyPIN(h_, QK_PIN_SO, so.data()), QK_OK);
    sim_.clear_frames(0);
  }
  void TearDown() override { CloseAllDevice(); }

  // Command frames since the last clear, as the token read them.
  std::vector<qksim::Frame64> sent() const {
    std::vector<qksim::Frame64> out;
    for (const auto &f : commands(sim_, 0)) out.push_back(f.clear);
    return out;
  }
  std::vector<qksim::Frame64> answered() const {
    std::vector<qksim::Frame64> out;
    for (const auto &f : answers(sim_, 0)) out.push_back(f.clear);
    return out;
  }
  void clear() { sim_.clear_frames(0); }

  qksim::Simulator sim_;
  int h_ = -1;
};

inline std::string model_name(const ::testing::TestParamInfo<qksim::Model> &info) {
  return info.param == qksim::Model::QK10 ? "QK10" : "QK210";
}

}  // namespace hidtest

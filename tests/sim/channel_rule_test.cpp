// The QK210 around a log-off in the clear: it serves clear frames after it
// and wrapped frames under the unchanged session key alike.
#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

class ChannelRule : public SimTest {
 protected:
  void SetUp() override {
    dev_ = open(kQK210);
    ASSERT_TRUE(dev_);
    key_ = session_key(*dev_);
    sim_.clear_frames(kQK210);
  }
  std::unique_ptr<rawusb::Device> dev_;
  rawusb::Key16 key_{};
};

bool pid_answer(const Frame &a, const std::array<uint8_t, 4> &pid) {
  return a[0] == kOk && std::equal(pid.begin(), pid.end(), a.begin() + 4);
}

TEST_F(ChannelRule, ClearFramesAfterAClearLogOffAndWrappedOnesAgain) {
  ASSERT_EQ(wrapped(*dev_, key_, command(0x41, {1}, kSoPin))[0], kOk);
  ASSERT_TRUE(sim_.state(kQK210).so_verified);

  Frame off = clear(*dev_, command(0x42, {1}));
  EXPECT_EQ(off, rawusb::Frame{kOk}) << "log-off answered in the clear";
  EXPECT_FALSE(sim_.state(kQK210).so_verified);

  // The library goes on in the clear: a query, a login and a write.
  EXPECT_TRUE(pid_answer(clear(*dev_, command(0x46)), kPid210));
  EXPECT_EQ(clear(*dev_, command(0x41, {1}, kSoPin))[0], kOk);
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(clear(*dev_, command(0x3D, {10, 0x00, 0x20}, data))[0], kOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sim_.state(kQK210).data_area.begin() + 0x20));

  // Its next open talks through the channel again, without a new 0xA0.
  EXPECT_TRUE(pid_answer(wrapped(*dev_, key_, command(0x46)), kPid210));
  EXPECT_EQ(wrapped(*dev_, key_, command(0x42, {0}))[0], kOk);

  std::vector<bool> forms;
  for (const auto &r : sim_.frames(kQK210))
    if (r.command) forms.push_back(r.wrapped);
  EXPECT_EQ(forms, (std::vector<bool>{true, false, false, false, false, true, true}));
}

TEST_F(ChannelRule, BeforeAnyClearLogOffOnlyTheSessionRequestTravelsClear) {
  Frame a = clear(*dev_, command(0x46));
  EXPECT_FALSE(pid_answer(a, kPid210)) << "a clear query is read as a wrapped one";
  auto log = sim_.frames(kQK210);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].wrapped);
  EXPECT_TRUE(log[1].wrapped);
}

TEST_F(ChannelRule, AnswerFormFollowsTheFrameFormPerFrame) {
  clear(*dev_, command(0x42, {1}));
  // Alternate forms frame by frame; each answer comes back in its frame's form.
  const std::array<uint8_t, 4> serial_head = {1, 2, 3, 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pid_answer(wrapped(*dev_, key_, command(0x46)), kPid210)) << i;
    EXPECT_TRUE(pid_answer(clear(*dev_, command(0x43)), serial_head)) << i;
  }
}

}  // namespace
}  // namespace simtest

// The test controls do what they say at the USB boundary.
#include <cerrno>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

class FaultKnobs : public SimTest {
 protected:
  void SetUp() override {
    dev_ = open(kQK10);
    ASSERT_TRUE(dev_);
  }
  bool pid_ok(const Frame &a) { return a[0] == kOk && std::equal(kPid10.begin(), kPid10.end(), a.begin() + 4); }
  std::unique_ptr<rawusb::Device> dev_;
};

TEST_F(FaultKnobs, GetReportFailsTwiceThenAnswers) {
  sim_.fail_get_report(kQK10, 2, EPIPE);
  ASSERT_EQ(dev_->set_report(command(0x46)), 64);
  Frame a;
  EXPECT_EQ(dev_->get_report(a), -EPIPE);
  EXPECT_EQ(dev_->get_report(a), -EPIPE);
  EXPECT_EQ(dev_->get_report(a), 64);
  EXPECT_TRUE(pid_ok(a));
}

TEST_F(FaultKnobs, SetReportFailureAndShortSetDeliverNoCommand) {
  sim_.fail_set_report(kQK10, 1, EIO);
  EXPECT_EQ(dev_->set_report(command(0x46)), -EIO);
  sim_.short_set_report(kQK10, 10);
  EXPECT_EQ(dev_->set_report(command(0x46)), 10);
  EXPECT_TRUE(sim_.frames(kQK10).empty());
  Frame a;
  EXPECT_EQ(dev_->exchange(command(0x46), a), 64);
  EXPECT_TRUE(pid_ok(a));
}

TEST_F(FaultKnobs, ShortAnswerMovesOnlyThatManyBytes) {
  sim_.short_answer(kQK10, 5);
  Frame a;
  EXPECT_EQ(dev_->exchange(command(0x46), a), 5);
  EXPECT_EQ(a[0], kOk);
  EXPECT_EQ(a[4], kPid10[0]);
  EXPECT_EQ(a[5], 0);
  EXPECT_EQ(dev_->exchange(command(0x46), a), 64);
}

TEST_F(FaultKnobs, ForcedStatusAfterSkip) {
  sim_.force_status(kQK10, 0x46, 0xF4, 1, 2);
  std::vector<uint8_t> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(clear(*dev_, command(0x46))[0]);
  EXPECT_EQ(statuses, (std::vector<uint8_t>{kOk, 0xF4, 0xF4, kOk}));
  EXPECT_EQ(clear(*dev_, command(0x43))[0], kOk) << "other commands are not touched";
}

TEST_F(FaultKnobs, UnplugRemovesTheDeviceAndPlugBringsItBack) {
  rawusb::Key16 before = sim_.state(kQK210).session_key;
  sim_.unplug(kQK10);
  EXPECT_EQ(rawusb::find_tokens().size(), 1u);
  Frame a;
  EXPECT_EQ(dev_->set_report(command(0x46)), -ENODEV);
  EXPECT_EQ(dev_->get_report(a), -ENODEV);

  sim_.plug(kQK10);
  EXPECT_EQ(dev_->set_report(command(0x46)), -ENODEV) << "an old handle stays dead";
  auto again = open(kQK10);
  ASSERT_TRUE(again);
  EXPECT_TRUE(pid_ok(clear(*again, command(0x46))));
  EXPECT_EQ(sim_.state(kQK210).session_key, before) << "the other token is not touched";
}

TEST_F(FaultKnobs, PlugPowersUpWithANewSessionKey) {
  rawusb::Key16 before = sim_.state(kQK210).session_key;
  sim_.unplug(kQK210);
  sim_.plug(kQK210);
  EXPECT_NE(sim_.state(kQK210).session_key, before);
}

TEST_F(FaultKnobs, UnplugInTheMiddleOfAnExchange) {
  sim_.unplug_after(kQK10, 1);
  EXPECT_TRUE(pid_ok(clear(*dev_, command(0x46))));
  EXPECT_EQ(dev_->set_report(command(0x46)), 64);
  Frame a;
  EXPECT_EQ(dev_->get_report(a), -ENODEV);
  EXPECT_EQ(rawusb::find_tokens().size(), 1u);
  auto log = sim_.frames(kQK10);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log.back().command) << "the last command was taken, never answered";
}

TEST_F(FaultKnobs, CommandBeforeTheAnswerWasFetchedIsAViolation) {
  EXPECT_EQ(dev_->set_report(command(0x46)), 64);
  EXPECT_EQ(dev_->set_report(command(0x43)), 64);
  EXPECT_EQ(sim_.violations(kQK10), 1u);
  Frame a;
  EXPECT_EQ(dev_->get_report(a), 64);
  EXPECT_EQ(a[4], 1) << "the answer to the later command (serial)";
  clear(*dev_, command(0x46));
  EXPECT_EQ(sim_.violations(kQK10), 1u);
  sim_.fail_get_report(kQK10, 1);
  EXPECT_EQ(dev_->set_report(command(0x46)), 64);
  EXPECT_EQ(dev_->get_report(a), -EPIPE);
  EXPECT_EQ(dev_->set_report(command(0x46)), 64);
  EXPECT_EQ(sim_.violations(kQK10), 2u) << "a failed fetch does not count as fetched";
}

TEST_F(FaultKnobs, GetReportWithoutCommandRepeatsTheLastAnswer) {
  Frame a;
  EXPECT_EQ(dev_->get_report(a), 64);
  EXPECT_EQ(a, Frame{});
  Frame pid = clear(*dev_, command(0x46));
  EXPECT_EQ(dev_->get_report(a), 64);
  EXPECT_EQ(a, pid);
}

TEST_F(FaultKnobs, SlowAnswersStillArrive) {
  sim_.delay_answers(kQK10, 30);
  EXPECT_TRUE(pid_ok(clear(*dev_, command(0x46))));
}

// A power cycle as the bus shows it: the device goes and comes back as a
// new one. The stored data survive it unless the description is restored.
TEST_F(FaultKnobs, PowerCycleKeepsTheStoredDataOrRestoresTheSpec) {
  const std::array<uint8_t, 8> spec_pin{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  for (bool restore : {false, true}) {
    auto dev = open(kQK10);
    ASSERT_TRUE(dev);
    ASSERT_EQ(clear(*dev, command(0x41, {1}, kSoPin))[0], kOk);
    ASSERT_EQ(clear(*dev, command(0x3D, {2, 0, 0}, {7, 7}))[0], kOk);
    ASSERT_EQ(clear(*dev, command(0x3F, {}, std::vector<uint8_t>(8, 0x99)))[0], kOk);
    const int devnum = sim_.state(kQK10).devnum;
    sim_.power_cycle(kQK10, restore);
    Frame a;
    EXPECT_EQ(dev->exchange(command(0x46), a), -ENODEV) << "a handle of before is dead";
    qksim::TokenState st = sim_.state(kQK10);
    EXPECT_NE(st.devnum, devnum) << "a new device";
    EXPECT_FALSE(st.so_verified);
    EXPECT_EQ(st.data_area[0], restore ? 0 : 7) << restore;
    EXPECT_EQ(st.user_pin == spec_pin, restore) << restore;
    auto again = open(kQK10);
    ASSERT_TRUE(again);
    EXPECT_TRUE(pid_ok(clear(*again, command(0x46))));
  }
}

TEST(PauseCounts, SleepAndUsleepAreInstantAndCounted) {
  qksim::Simulator sim({});
  qksim::reset_pause_counts();
  sleep(1);
  usleep(500000);
  usleep(500000);
  qksim::PauseCounts c = qksim::pause_counts();
  EXPECT_EQ(c.sleeps, 1u);
  EXPECT_EQ(c.sleep_seconds, 1u);
  EXPECT_EQ(c.usleeps, 2u);
  EXPECT_EQ(c.usleep_micros, 1000000u);
  EXPECT_EQ(sim.pauses_seen(), 3u);
}

}  // namespace
}  // namespace simtest

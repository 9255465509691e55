// The test controls do what they say at the USB boundary.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

// dev_ is a handle on the QK10, which needs no session key, so its frames can be sent and compared
// as they are. Tests that need the QK210 or a handle opened later open their own.
class FaultKnobs : public SimTest {
 protected:
  void SetUp() override {
    dev_ = open(kQK10);
    ASSERT_TRUE(dev_);
  }
  // An answer carries its status in byte 0 and its data from byte 4 on, here the PID.
  bool pid_ok(const Frame &a) { return a[0] == kOk && std::equal(kPid10.begin(), kPid10.end(), a.begin() + 4); }
  std::unique_ptr<rawusb::Device> dev_;
};

TEST_F(FaultKnobs, GetReportFailsTwiceThenAnswers) {
  sim_.fail_get_report(kQK10, 2, EPIPE);
  // The command is sent only once. The two failed fetches leave its answer in place, and the third
  // one gets it.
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
  // The short transfer reports 10 bytes moved, but neither it nor the failed one before may leave
  // a command in the frame log. Both faults are then used up, so the exchange below is normal.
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
  // Five bytes are the four header bytes and the first PID byte. Byte 5 would hold 0x0a, the
  // second PID byte, if more had been moved.
  EXPECT_EQ(a[4], kPid10[0]);
  EXPECT_EQ(a[5], 0);
  EXPECT_EQ(dev_->exchange(command(0x46), a), 64);
}

// As a kernel reports a short control transfer: the length moved, only
// those bytes of the answer as it went on the wire in the caller's buffer,
// the rest of it untouched; the answer counts as fetched.
TEST_F(FaultKnobs, ShortAnswersOfEachLengthOnBothModels) {
  struct Case {
    int bytes, times;
  };
  // The lengths cover the edges: nothing at all, the status alone, the header without data, half a
  // frame, and one byte less than a full frame.
  const Case cases[] = {{0, 1}, {1, 1}, {4, 3}, {32, 2}, {63, 1}};
  for (int token : {kQK10, kQK210}) {
    auto dev = open(token);
    ASSERT_TRUE(dev);
    const rawusb::Key16 key = token == kQK210 ? session_key(*dev) : rawusb::Key16{};
    // The QK210 takes its query wrapped under the session key. The key stays the same during the
    // loops, so one prepared frame can be sent again and again.
    const Frame query = token == kQK210 ? rawusb::evp_wrap(key, command(0x46)) : command(0x46);
    for (const Case &c : cases) {
      sim_.short_answer(token, c.bytes, c.times);
      // Runs once more than the fault lasts: for {4, 3} the rounds 0 to 2 get 4 bytes and round 3
      // gets all 64, which shows that the fault ends by itself.
      for (int i = 0; i <= c.times; ++i) {
        const bool short_one = i < c.times;
        ASSERT_EQ(dev->set_report(query), 64);
        Frame got;
        // The filler shows which bytes the transfer wrote. The transfer is made directly below, so
        // no helper comes between it and this buffer.
        got.fill(0xEE);
        const int rc = usb_control_msg(dev->handle(), 0xA1, 0x01, 0x0300, 0, reinterpret_cast<char *>(got.data()),
                                       64, 5000);
        // The last logged frame is the answer just fetched, in the form it had on the bus; for the
        // QK210 that is the wrapped one, so the comparison holds for both models.
        const Frame wire = sim_.frames(token).back().wire;
        const int n = short_one ? c.bytes : 64;
        EXPECT_EQ(rc, n) << token << " " << c.bytes << " #" << i;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, wire.begin())) << "the first bytes of the answer";
        EXPECT_TRUE(std::all_of(got.begin() + n, got.end(), [](uint8_t b) { return b == 0xEE; }))
            << "the rest of the buffer untouched";
      }
    }
    EXPECT_EQ(sim_.violations(token), 0u) << "a short answer counts as fetched";
  }
}

TEST_F(FaultKnobs, ForcedStatusAfterSkip) {
  // The last two arguments are the skip and the count: the first query passes, two are forced to
  // 0xF4, and the fourth is normal again.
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
  // Plugging in presents a new device, so a program has to find and open the token again; the
  // handle from before the unplug is not revived.
  EXPECT_EQ(dev_->set_report(command(0x46)), -ENODEV) << "an old handle stays dead";
  auto again = open(kQK10);
  ASSERT_TRUE(again);
  EXPECT_TRUE(pid_ok(clear(*again, command(0x46))));
  EXPECT_EQ(sim_.state(kQK210).session_key, before) << "the other token is not touched";
}

TEST_F(FaultKnobs, PlugPowersUpWithANewSessionKey) {
  // The key is taken from the simulator's state, before the unplug, so no session request is
  // needed to compare it.
  rawusb::Key16 before = sim_.state(kQK210).session_key;
  sim_.unplug(kQK210);
  sim_.plug(kQK210);
  EXPECT_NE(sim_.state(kQK210).session_key, before);
}

TEST_F(FaultKnobs, UnplugInTheMiddleOfAnExchange) {
  sim_.unplug_after(kQK10, 1);
  EXPECT_TRUE(pid_ok(clear(*dev_, command(0x46))));
  // After the one full exchange that was allowed, the next command is still accepted with 64
  // bytes; the device is gone only when its answer is fetched. The log therefore holds command,
  // answer, command.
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
  // The serial number starts with 1 and the PID with 0x10, so this byte tells which of the two
  // commands was answered.
  EXPECT_EQ(a[4], 1) << "the answer to the later command (serial)";
  clear(*dev_, command(0x46));
  EXPECT_EQ(sim_.violations(kQK10), 1u);
  sim_.fail_get_report(kQK10, 1);
  EXPECT_EQ(dev_->set_report(command(0x46)), 64);
  EXPECT_EQ(dev_->get_report(a), -EPIPE);
  // The fetch before this command failed, so the answer is still owed and the command adds the
  // second violation. The full exchange further up added none.
  EXPECT_EQ(dev_->set_report(command(0x46)), 64);
  EXPECT_EQ(sim_.violations(kQK10), 2u) << "a failed fetch does not count as fetched";
}

TEST_F(FaultKnobs, GetReportWithoutCommandRepeatsTheLastAnswer) {
  Frame a;
  EXPECT_EQ(dev_->get_report(a), 64);
  // Before the first command there is no answer to repeat, and the token returns a frame of zeros.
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
  // The rounds share one token, so the first leaves its data and the changed user PIN behind. The
  // second writes the same values again before it restores the description, and its SO login still
  // works because only the user PIN was changed.
  for (bool restore : {false, true}) {
    auto dev = open(kQK10);
    ASSERT_TRUE(dev);
    ASSERT_EQ(clear(*dev, command(0x41, {1}, kSoPin))[0], kOk);
    ASSERT_EQ(clear(*dev, command(0x3D, {2, 0, 0}, {7, 7}))[0], kOk);
    ASSERT_EQ(clear(*dev, command(0x3F, {}, std::vector<uint8_t>(8, 0x99)))[0], kOk);
    // The number is noted before the power cycle, as the device that comes back has a different
    // one.
    const int devnum = sim_.state(kQK10).devnum;
    sim_.power_cycle(kQK10, restore);
    Frame a;
    EXPECT_EQ(dev->exchange(command(0x46), a), -ENODEV) << "a handle of before is dead";
    qksim::TokenState st = sim_.state(kQK10);
    EXPECT_NE(st.devnum, devnum) << "a new device";
    EXPECT_FALSE(st.so_verified);
    EXPECT_EQ(st.data_area[0], restore ? 0 : 7) << restore;
    // Compares two booleans: the PIN must equal the described one after a restore, and must differ
    // from it, being eight bytes of 0x99, when the data are kept.
    EXPECT_EQ(st.user_pin == spec_pin, restore) << restore;
    auto again = open(kQK10);
    ASSERT_TRUE(again);
    EXPECT_TRUE(pid_ok(clear(*again, command(0x46))));
  }
}

// One way to pause, and what a single call of it must add to counters that were just cleared.
struct PauseCase {
  const char *what;
  std::function<void()> pause;
  qksim::PauseCounts counts;  // sleeps, seconds, usleeps, micros, long
};

std::vector<PauseCase> pause_cases() {
  return {
      {"sleep(1)", [] { sleep(1); }, {1, 1, 0, 0, 1}},
      {"sleep(0)", [] { sleep(0); }, {1, 0, 0, 0, 0}},
      {"usleep just below a second", [] { usleep(999999); }, {0, 0, 1, 999999, 0}},
      {"usleep of a second", [] { usleep(1000000); }, {0, 0, 1, 1000000, 1}},
      {"clock_nanosleep, relative",
       [] {
         // 1 s and 500000000 ns make 1500000 microseconds. Such a call is counted among the
         // usleeps, and as long because it reaches a second.
         timespec t{1, 500000000};
         clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
       },
       {0, 0, 1, 1500000, 1}},
      {"clock_nanosleep to a deadline 2 s ahead",
       [] {
         // With an absolute deadline the count must be the time still to go, 2000000 microseconds,
         // and not the clock value passed in.
         timespec t{};
         clock_gettime(CLOCK_MONOTONIC, &t);
         t.tv_sec += 2;
         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
       },
       {0, 0, 1, 2000000, 1}},
  };
}

// Compares field by field, so a counter added to PauseCounts has to be added here and in text(),
// or a difference in it would go unnoticed.
bool same(const qksim::PauseCounts &a, const qksim::PauseCounts &b) {
  return a.sleeps == b.sleeps && a.sleep_seconds == b.sleep_seconds && a.usleeps == b.usleeps &&
         a.usleep_micros == b.usleep_micros && a.long_pauses == b.long_pauses;
}

std::string text(const qksim::PauseCounts &c) {
  return std::to_string(c.sleeps) + " sleeps of " + std::to_string(c.sleep_seconds) + " s, " +
         std::to_string(c.usleeps) + " usleeps of " + std::to_string(c.usleep_micros) + " us, " +
         std::to_string(c.long_pauses) + " long";
}

// Each pause is counted in this process and by the simulator; none waits.
TEST(PauseCounts, EveryPauseIsInstantAndCountedHereAndForTheInstance) {
  // No tokens are needed, as a pause involves no device.
  qksim::Simulator sim({});
  for (const PauseCase &c : pause_cases()) {
    // There are two sets of counters, one in this process and one in the simulator. Both are
    // cleared for each case, since the expected counts are those of a single call.
    qksim::reset_pause_counts();
    sim.reset_instance_pauses();
    const auto start = std::chrono::steady_clock::now();
    c.pause();
    // The bound is half of the shortest long pause, so a pause of a second or more that was really
    // waited for would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.what;
    EXPECT_PRED2(same, qksim::pause_counts(), c.counts) << c.what << ": " << text(qksim::pause_counts());
    EXPECT_PRED2(same, sim.instance_pauses(), c.counts) << c.what << ": " << text(sim.instance_pauses());
  }
  // The instance reset at the start of each round clears this number too, so it is 1 after six
  // cases and not 6.
  EXPECT_EQ(sim.pauses_seen(), 1u) << "the last case's call";
}

// The simulator adds up the pauses of every process that uses it, also
// when they are real, and the reset hands over what it cleared.
TEST(PauseCounts, TheInstanceCountsEveryProcessAlsoWithRealPauses) {
  qksim::Simulator sim({});
  for (bool real : {false, true}) {
    sim.reset_instance_pauses();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set in the child only, so neither this process nor a later child is switched to real
        // pauses by it.
        if (real) setenv("QKSIM_REAL_SLEEP", "1", 1);
        sleep(0);
        usleep(40000);
        // Leaves without running the exit handlers and destructors the child inherited, which
        // belong to the test process and its simulator.
        _exit(0);
      }
      int status = 0;
      // Each child is waited for before the next is started, so their real pauses add up: twice 40
      // ms gives the 80 ms checked below.
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (real) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80)) << "slept";
    }
    // Two children with one sleep(0) and one usleep(40000) each: 2 sleeps of 0 s, 2 usleeps of
    // 80000 microseconds together, and none long.
    const qksim::PauseCounts expected{2, 0, 2, 80000, 0};
    EXPECT_PRED2(same, sim.reset_instance_pauses(), expected) << real;
    EXPECT_PRED2(same, sim.instance_pauses(), qksim::PauseCounts{}) << "reset";
  }
}

}  // namespace
}  // namespace simtest

// What the lock of an operation covers, in the scope the test binary runs in
// (see device_lock.h): with lock_scope = machine the frames of two tokens
// never overlap and a transaction on one token holds up the other; with
// lock_scope = token they run at the same time, and a token lock held for
// good ends the wait with -ETIMEDOUT.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "children.h"
#include "device_lock.h"
#include "qktoken.h"

namespace reliability {
namespace {

// Long enough that the other token's exchange, which takes about a
// millisecond, comes and goes within it on any machine.
constexpr int kSlowAnswerMs = 1500;

class ReliabilityLockScope : public ::testing::Test {
 protected:
  void start(const std::string &extra = "") {
    sim = std::make_unique<qksim::Simulator>(
        std::vector<qksim::TokenSpec>{apitest::token_spec(), apitest::token_spec()});
    apitest::write_settings(sim->root(), true, extra);
    int count = 0;
    ASSERT_EQ(qk_FindToken(apitest::kPidText, &count), QK_OK);
    ASSERT_EQ(count, 2);
    // Discovery enters the tokens in bus order; token t's device file is 00(t+2).
    const auto order = first_frames_order();
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(qk_OpenToken(&handle_of[order[static_cast<std::size_t>(i)]], apitest::kPidText, i + 1), QK_OK);
    }
    for (int t = 0; t < 2; ++t) sim->clear_frames(t);
  }
  void TearDown() override {
    for (int h : handle_of) {
      if (h >= 0) qk_CloseToken(h);
    }
  }
  std::vector<int> first_frames_order() const {
    const auto a = sim->frames(0), b = sim->frames(1);
    return a.front().seq < b.front().seq ? std::vector<int>{0, 1} : std::vector<int>{1, 0};
  }

  std::unique_ptr<qksim::Simulator> sim;
  int handle_of[2] = {-1, -1};  // by token
};

// While token 0 takes its time to answer, token 1 serves an exchange of
// another thread, or waits for the lock.
TEST_F(ReliabilityLockScope, FramesOfTwoTokensOverlapOnlyInTokenScope) {
  start();
  sim->delay_answers(0, kSlowAnswerMs);
  std::thread slow([this] {
    unsigned char serial[8];
    EXPECT_EQ(qk_GetSN(handle_of[0], serial), QK_OK);
  });
  ASSERT_TRUE(eventually([this] { return !sim->frames(0).empty(); })) << "token 0 has its command";
  // Token 0's answer is held back for kSlowAnswerMs from here on. Token 1's
  // exchange takes a fraction of that unless it waits for token 0's lock;
  // half the delay tells the two apart with room on a loaded machine.
  const auto asked = std::chrono::steady_clock::now();
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle_of[1], serial), QK_OK);
  const auto waited = std::chrono::steady_clock::now() - asked;
  slow.join();
  EXPECT_EQ(waited < std::chrono::milliseconds(kSlowAnswerMs / 2), DeviceLock::token_scope())
      << "token 1 was answered while token 0 was still at work only with a lock per token (waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms)";
  EXPECT_EQ(sim->violations(0) + sim->violations(1), 0u);
}

TEST_F(ReliabilityLockScope, ATransactionOnOneTokenHoldsUpTheOtherOnlyInMachineScope) {
  start();
  ASSERT_EQ(qk_BeginTransaction(handle_of[0]), QK_OK);
  std::atomic<int> rc{1};
  std::thread other([this, &rc] {
    unsigned char serial[8];
    rc = qk_GetSN(handle_of[1], serial);
  });
  if (DeviceLock::token_scope()) {
    other.join();
    EXPECT_EQ(rc.load(), QK_OK) << "the other token's operation went through";
    ASSERT_EQ(qk_EndTransaction(handle_of[0]), QK_OK);
  } else {
    ASSERT_TRUE(eventually([] { return DeviceLock().waiters() == 1; })) << "it waits for the transaction";
    EXPECT_EQ(rc.load(), 1);
    ASSERT_EQ(qk_EndTransaction(handle_of[0]), QK_OK);
    other.join();
    EXPECT_EQ(rc.load(), QK_OK);
  }
}

// Another program takes the token's lock and never gives it back (no
// SEM_UNDO): the wait is bounded by lock_timeout, and nothing is sent.
TEST_F(ReliabilityLockScope, ATokenLockHeldForGoodGivesTimeOut) {
  if (!DeviceLock::token_scope()) GTEST_SKIP() << "the machine semaphore's case is the semaphore test's";
  start("lock_timeout = 1\n");
  const int set = semget(0x716B544B, 0, 0);
  ASSERT_GE(set, 0);
  struct sembuf hold = {2, 1, 0};  // the first token's lock, kept when this holder dies
  ASSERT_EQ(semop(set, &hold, 1), 0);
  sim->clear_frames(0);
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle_of[0], serial), -ETIMEDOUT);
  clock_gettime(CLOCK_MONOTONIC, &after);
  const long waited_ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
  EXPECT_GE(waited_ms, 1000);
  EXPECT_TRUE(sim->frames(0).empty());
  EXPECT_EQ(qk_GetSN(handle_of[1], serial), QK_OK) << "the other token is not held up";
  struct sembuf free_it = {2, -1, 0};
  ASSERT_EQ(semop(set, &free_it, 1), 0);
  EXPECT_EQ(qk_GetSN(handle_of[0], serial), QK_OK);
}

}  // namespace
}  // namespace reliability

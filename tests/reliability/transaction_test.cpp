// Transactions: a thread's several operations reach the token with nothing
// of anybody else in between; other threads and processes wait; the
// operations that would wait for the transaction itself are refused; a
// thread that ends inside one ends it.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api_test_support.h"
#include "children.h"
#include "device_lock.h"
#include "qktoken.h"

namespace reliability {
namespace {

constexpr int kBoundSeconds = 60;
constexpr uint8_t kGetVersion = 0xA1;

// The lock of the test's token: key 210, or the token's own semaphore.
bool lock_held() { return DeviceLock().held(); }
int lock_waiters() { return DeviceLock().waiters(); }


using ReliabilityTransaction = apitest::TokenTest;

TEST_F(ReliabilityTransaction, NestsAndRefusesWhatWouldWaitForItself) {
  EXPECT_EQ(qk_BeginTransaction(5), QK_ERR_NOT_OPEN);
  EXPECT_EQ(qk_EndTransaction(5), QK_ERR_NOT_OPEN);
  EXPECT_EQ(qk_EndTransaction(handle), -EPERM) << "no transaction to end";

  ASSERT_EQ(qk_BeginTransaction(handle), QK_OK);
  EXPECT_TRUE(lock_held()) << "the transaction holds the lock";
  ASSERT_EQ(qk_BeginTransaction(handle), QK_OK) << "nested";
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK) << "operations run inside";
  EXPECT_EQ(qk_Verify(handle, QK_PIN_SO, apitest::kSoPinText), QK_OK);
  int count = 0, other = -1;
  sim->clear_frames(0);
  EXPECT_EQ(qk_FindToken(apitest::kPidText, &count), -EDEADLK);
  EXPECT_EQ(qk_OpenToken(&other, apitest::kPidText, 1), -EDEADLK);
  EXPECT_EQ(qk_CloseToken(handle), -EDEADLK);
  EXPECT_EQ(AddThread(handle, 4242), -EDEADLK);
  EXPECT_EQ(QK_CloseHandle(handle), -EDEADLK);
  EXPECT_TRUE(sent().empty()) << "a refused call sends nothing";
  EXPECT_EQ(CheckOpen(handle, static_cast<uint32_t>(getpid())), 0) << "and changes nothing";

  EXPECT_EQ(qk_EndTransaction(handle), QK_OK);
  EXPECT_TRUE(lock_held()) << "the outer transaction still holds it";
  EXPECT_EQ(qk_EndTransaction(handle), QK_OK);
  EXPECT_FALSE(lock_held());
  EXPECT_EQ(qk_EndTransaction(handle), -EPERM);
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK);
}

// While this thread is in a transaction, a worker process (its discovery
// probe) and another thread of this process wait; their frames come only
// after the transaction's last frame.
TEST_F(ReliabilityTransaction, OthersWaitUntilItEnds) {
  ASSERT_EQ(qk_BeginTransaction(handle), QK_OK);
  const pid_t worker = spawn_worker({"once"});
  ASSERT_GT(worker, 0);
  ASSERT_TRUE(eventually([] { return lock_waiters() == 1; })) << "the worker waits";
  std::atomic<int> version_rc{1};
  std::thread other([&] {
    unsigned short version = 0;
    version_rc = qk_GetVersion(handle, &version);
  });
  ASSERT_TRUE(eventually([] { return lock_waiters() == 2; })) << "the other thread waits";

  unsigned char random[16], serial[8];
  EXPECT_EQ(qk_Verify(handle, QK_PIN_SO, apitest::kSoPinText), QK_OK);
  EXPECT_EQ(qk_GenRandom(handle, random), QK_OK);
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK);
  EXPECT_EQ(qk_ResetSecurityState(handle), QK_OK);
  const std::size_t in_transaction = sent().size();
  EXPECT_EQ(in_transaction, 4u) << "nobody else's frame came in";
  EXPECT_EQ(version_rc.load(), 1) << "the other thread is still waiting";
  ASSERT_EQ(qk_EndTransaction(handle), QK_OK);

  other.join();
  EXPECT_EQ(version_rc.load(), QK_OK);
  EXPECT_EQ(wait_child(worker, kBoundSeconds), 0);
  const auto frames = sim->frames(0);
  std::size_t mine = 0;
  for (const auto &f : frames) {
    if (!f.command) continue;
    if (mine < in_transaction) {
      EXPECT_EQ(f.pid, getpid()) << "frame " << f.seq;
      EXPECT_NE(f.clear[0], kGetVersion) << "frame " << f.seq;
    }
    ++mine;
  }
  EXPECT_GT(mine, in_transaction);
}

void *begin_and_exit(void *arg) {
  *static_cast<int *>(arg) = qk_BeginTransaction(*static_cast<int *>(arg));
  return nullptr;
}

TEST_F(ReliabilityTransaction, AThreadThatEndsInsideOneEndsIt) {
  int arg = handle;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, begin_and_exit, &arg), 0);
  pthread_join(t, nullptr);
  ASSERT_EQ(arg, QK_OK);
  EXPECT_FALSE(lock_held()) << "the lock was given back";
  alarm(kBoundSeconds);  // the process lock too: a close takes it exclusively
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
  alarm(0);
  handle = -1;
}

}  // namespace
}  // namespace reliability

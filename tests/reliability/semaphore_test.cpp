// The machine-wide semaphore under faults: a process killed while it holds
// it, a set whose creator died before giving it its value, a set that a
// live process holds, one held for good (taken without SEM_UNDO) and one
// this user may not use. Each test runs in an IPC namespace of its own.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "api_test_support.h"
#include "children.h"
#include "qktoken.h"

namespace reliability {
namespace {

constexpr key_t kSemaphoreKey = 210;
constexpr int kBoundSeconds = 60;
constexpr uint8_t kGetSerial = 0x43;
constexpr uid_t kOtherUser = 4242;

int value_of(int set) { return semctl(set, 0, GETVAL); }

bool token_saw_command_of(const qksim::Simulator &sim, pid_t pid, uint8_t code) {
  for (const auto &record : sim.frames(0)) {
    if (record.command && record.pid == pid && record.clear[0] == code) return true;
  }
  return false;
}

class ReliabilitySemaphore : public ::testing::Test {
 protected:
  void SetUp() override {
    // In an IPC namespace of its own (see tests/CMakeLists.txt) no set exists
    // yet; without one the machine's set must not be damaged.
    if (semget(kSemaphoreKey, 1, 0) >= 0) GTEST_SKIP() << "needs an IPC namespace of its own";
    apitest::write_settings(sim.root());
  }

  qksim::Simulator sim{{apitest::token_spec(qksim::Model::QK210)}};
};

TEST_F(ReliabilitySemaphore, ProcessKilledInsideAnExchangeLeavesItFree) {
  Pipe ready, go;
  const pid_t holder = spawn_worker({"hold", std::to_string(ready.write_end()), std::to_string(go.read_end())},
                                    {ready.write_end(), go.read_end()});
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(ready.read_byte(kBoundSeconds)) << "the worker opened the token";
  const int set = semget(kSemaphoreKey, 1, 0);
  ASSERT_GE(set, 0);
  ASSERT_EQ(value_of(set), 1);

  // The token sits on its answer, so the worker waits in GET_REPORT with the
  // semaphore held.
  sim.delay_answers(0, 20000);
  ASSERT_EQ(write(go.write_end(), "g", 1), 1);
  ASSERT_TRUE(eventually([&] { return token_saw_command_of(sim, holder, kGetSerial); }));
  EXPECT_EQ(value_of(set), 0) << "the worker holds the semaphore";

  ASSERT_EQ(kill(holder, SIGKILL), 0);
  EXPECT_EQ(wait_child(holder, kBoundSeconds), -1) << "killed by the signal";
  EXPECT_EQ(value_of(set), 1) << "SEM_UNDO gave the semaphore back";

  sim.delay_answers(0, 0);
  const pid_t next = spawn_worker({"once"});
  EXPECT_EQ(wait_child(next, kBoundSeconds), 0) << "the next process's exchanges go through";
  EXPECT_TRUE(token_saw_command_of(sim, next, kGetSerial));
  EXPECT_EQ(value_of(set), 1);
}

// A creator that died between semget(IPC_CREAT) and SETVAL left the set at 0
// with no semop ever made (sem_otime 0). The set-up finishes its job after a
// bounded wait instead of leaving every exchange on the machine blocked.
TEST_F(ReliabilitySemaphore, StillbornSetIsRecoveredBySetUp) {
  const int set = semget(kSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(set, 0);
  ASSERT_EQ(value_of(set), 0);

  const pid_t worker = spawn_worker({"once"});
  EXPECT_EQ(wait_child(worker, kBoundSeconds), 0) << "discovery, open and exchanges completed";
  EXPECT_EQ(value_of(set), 1);
  semid_ds ds{};
  ASSERT_EQ(semctl(set, 0, IPC_STAT, &ds), 0);
  EXPECT_NE(ds.sem_otime, 0) << "the exchanges went through the semaphore";
  EXPECT_EQ(semget(kSemaphoreKey, 1, 0), set) << "the same set, not a new one";
}

// The rule must not steal a semaphore that is simply held: a set that has
// seen a semop is left alone, and the set-up waits like any exchange.
TEST_F(ReliabilitySemaphore, HeldSetIsNotTakenOver) {
  const int set = semget(kSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(set, 0);
  ASSERT_EQ(semctl(set, 0, SETVAL, 1), 0);
  sembuf take{0, -1, SEM_UNDO};
  ASSERT_EQ(semop(set, &take, 1), 0) << "this process holds it now";

  sim.clear_frames(0);
  const pid_t worker = spawn_worker({"once"});
  ASSERT_GT(worker, 0);
  ASSERT_TRUE(eventually([&] { return semctl(set, 0, GETNCNT) == 1; })) << "the worker waits for the semaphore";
  EXPECT_EQ(value_of(set), 0) << "nobody reset it";
  EXPECT_TRUE(sim.frames(0).empty()) << "no exchange while another process holds the semaphore";

  sembuf give{0, 1, SEM_UNDO};
  ASSERT_EQ(semop(set, &give, 1), 0);
  EXPECT_EQ(wait_child(worker, kBoundSeconds), 0);
  EXPECT_EQ(value_of(set), 1);
}

double seconds_since(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Anybody may take the semaphore without SEM_UNDO and keep it. Waiting for it
// is bounded by lock_timeout (1 s here): discovery and an exchange of an open
// token give -ETIMEDOUT instead of hanging, with nothing sent.
TEST_F(ReliabilitySemaphore, HeldForGoodGivesTimeOutAfterTheBound) {
  apitest::write_settings(sim.root(), true, "lock_timeout = 1\n");
  Pipe ready, go;
  const pid_t opener = spawn_worker({"open-expect", std::to_string(-ETIMEDOUT), std::to_string(ready.write_end()),
                                     std::to_string(go.read_end())},
                                    {ready.write_end(), go.read_end()});
  ASSERT_TRUE(ready.read_byte(kBoundSeconds)) << "the worker opened the token";
  const int set = semget(kSemaphoreKey, 1, 0);
  sembuf take_for_good{0, -1, 0};
  ASSERT_EQ(semop(set, &take_for_good, 1), 0);
  sim.clear_frames(0);

  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  ASSERT_EQ(write(go.write_end(), "g", 1), 1);
  const pid_t finder = spawn_worker({"find-expect", std::to_string(-ETIMEDOUT)});
  EXPECT_EQ(wait_child(opener, kBoundSeconds), 0) << "the exchange gave -ETIMEDOUT";
  EXPECT_EQ(wait_child(finder, kBoundSeconds), 0) << "qk_FindToken gave -ETIMEDOUT";
  EXPECT_GE(seconds_since(start), 1.0) << "after the bound";
  EXPECT_TRUE(sim.frames(0).empty());

  sembuf give{0, 1, 0};
  ASSERT_EQ(semop(set, &give, 1), 0);
  EXPECT_EQ(wait_child(spawn_worker({"once"}), kBoundSeconds), 0) << "free again, it works";
}

// Creates the set as another user, mode 0666, value 1.
bool create_set_as_other_user() {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(1);
    const int set = semget(kSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    _exit(set >= 0 && semctl(set, 0, SETVAL, 1) == 0 ? 0 : 2);
  }
  return wait_child(child, kBoundSeconds) == 0;
}

// A set that exists but may not be used by this user: -EACCES from
// discovery and from an exchange, not 3 and not a hang. Another user creates
// it; the workers run as root without CAP_IPC_OWNER, so the set's
// permissions apply to them.
TEST_F(ReliabilitySemaphore, SetThatMayNotBeUsedGivesAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto without_ipc_owner = [] {
    if (prctl(PR_CAPBSET_DROP, CAP_IPC_OWNER, 0, 0, 0) != 0) _exit(77);
  };
  ASSERT_TRUE(create_set_as_other_user());
  Pipe ready, go;
  const pid_t opener = spawn_worker({"open-expect", std::to_string(-EACCES), std::to_string(ready.write_end()),
                                     std::to_string(go.read_end())},
                                    {ready.write_end(), go.read_end()}, without_ipc_owner);
  if (!ready.read_byte(kBoundSeconds)) {
    const int status = wait_child(opener, kBoundSeconds);
    if (status == 77) GTEST_SKIP() << "cannot drop CAP_IPC_OWNER here";
    FAIL() << "the worker did not open the token: " << status;
  }
  const int set = semget(kSemaphoreKey, 1, 0);
  semid_ds ds{};
  ASSERT_EQ(semctl(set, 0, IPC_STAT, &ds), 0);
  ds.sem_perm.mode = 0600;  // the other user's alone from now on
  ASSERT_EQ(semctl(set, 0, IPC_SET, &ds), 0);
  sim.clear_frames(0);

  ASSERT_EQ(write(go.write_end(), "g", 1), 1);
  EXPECT_EQ(wait_child(opener, kBoundSeconds), 0) << "the exchange gave -EACCES";
  const pid_t finder = spawn_worker({"find-expect", std::to_string(-EACCES)}, {}, without_ipc_owner);
  EXPECT_EQ(wait_child(finder, kBoundSeconds), 0) << "qk_FindToken gave -EACCES";
  EXPECT_TRUE(sim.frames(0).empty());
}

}  // namespace
}  // namespace reliability

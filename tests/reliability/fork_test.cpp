// The application's fork() and exec(): fork never waits for the library, a
// child drops the parent's tokens without a frame, and the token's device
// file does not leak into programs the application starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "children.h"
#include "device_lock.h"
#include "qktoken.h"

namespace reliability {
namespace {

constexpr int kBoundSeconds = 60;
constexpr uint8_t kLogOff = 0x42;

// Descriptors of this process that lead into the simulator's device files.
std::vector<int> device_fds(const qksim::Simulator &sim) {
  char root[PATH_MAX];
  std::vector<int> out;
  if (realpath(sim.devfs_path().c_str(), root) == nullptr) return out;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const std::string prefix = std::string(root) + "/";
  for (dirent *d = readdir(dir); d != nullptr; d = readdir(dir)) {
    const int fd = atoi(d->d_name);
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind(prefix, 0) == 0) out.push_back(fd);
  }
  closedir(dir);
  return out;
}

int in_child(const std::function<int()> &body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  return wait_child(child, kBoundSeconds);
}

using ReliabilityFork = apitest::TokenTest;

TEST_F(ReliabilityFork, DeviceFileIsCloseOnExec) {
  const std::vector<int> fds = device_fds(*sim);
  ASSERT_EQ(fds.size(), 1u) << "the open token's device file";
  for (int fd : fds) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
}

// The parent is logged in; its child's discovery must not log it off.
TEST_F(ReliabilityFork, ChildDropsTheParentsTokensWithoutAFrame) {
  verify_so();
  sim->clear_frames(0);
  const qksim::Simulator &s = *sim;
  const int step = in_child([&s] {
    if (!device_fds(s).empty()) return 1;  // the inherited device file is closed
    int count = 0;
    if (qk_FindToken(apitest::kPidText, &count) != QK_OK || count != 1) return 2;
    return 0;
  });
  EXPECT_EQ(step, 0);
  for (const auto &f : sim->frames(0)) {
    if (f.command) {
      EXPECT_NE(f.clear[0], kLogOff) << "frame " << f.seq << " from " << f.pid;
    }
  }
  EXPECT_TRUE(sim->state(0).so_verified) << "the parent is still logged in";
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK);
}

// A thread waits inside the library (for a semaphore somebody else holds)
// while another thread forks: fork returns at once, the child works.
TEST_F(ReliabilityFork, ForkDoesNotWaitForTheLibrary) {
  const DeviceLock lock;
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock.take());
  std::atomic<int> rc{1};
  std::thread waiter([&] {
    unsigned char serial[8];
    rc = qk_GetSN(handle, serial);
  });
  ASSERT_TRUE(eventually([&lock] { return lock.waiters() == 1; }));

  alarm(20);  // a fork that waits for the waiter fails the test
  EXPECT_EQ(in_child([] { return 0; }), 0);
  alarm(0);
  ASSERT_TRUE(lock.give());
  waiter.join();
  EXPECT_EQ(rc.load(), QK_OK);
}

volatile sig_atomic_t g_forked = 0;

void fork_in_handler(int) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  g_forked = child;
}

// A signal handler forks while its thread is inside the library (waiting
// for the semaphore, with the process lock held): fork must not wait for
// the lock its own thread holds.
TEST_F(ReliabilityFork, ForkInASignalHandlerInsideTheLibrary) {
  struct sigaction forker {};
  forker.sa_handler = fork_in_handler;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &forker, &previous), 0);
  const DeviceLock lock;
  ASSERT_TRUE(lock.take());
  g_forked = 0;
  const pthread_t self = pthread_self();
  std::thread helper([&] {
    if (eventually([&lock] { return lock.waiters() == 1; })) pthread_kill(self, SIGUSR1);
    eventually([] { return g_forked != 0; });
    lock.give();
  });
  alarm(20);  // a deadlocked handler fails the test
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK) << "the wait resumed after the signal";
  alarm(0);
  helper.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_NE(g_forked, 0);
  EXPECT_EQ(wait_child(g_forked, kBoundSeconds), 0);
}

}  // namespace
}  // namespace reliability

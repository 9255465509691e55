// A simulator instance ends with its owner: on destruction, and soon after
// the owning process is killed; a forked child leaving through exit()
// does not end it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "qksim/simulator.h"

namespace {

namespace fs = std::filesystem;

// Waits (bounded) for a path to disappear.
bool vanishes(const std::string &path) {
  for (int i = 0; i < 1000; ++i) {
    if (!fs::exists(path)) return true;
    struct timespec ts {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

TEST(Lifetime, DestructorRemovesTheInstance) {
  std::string root;
  {
    qksim::Simulator sim({qksim::TokenSpec{}});
    root = sim.root();
    EXPECT_TRUE(fs::exists(sim.socket_path()));
    EXPECT_TRUE(fs::exists(sim.devfs_path() + "/001/002"));
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(getenv("USB_DEVFS_PATH"), nullptr);
}

TEST(Lifetime, DaemonEndsWhenItsOwnerIsKilled) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    qksim::Simulator sim({qksim::TokenSpec{}});
    std::string root = sim.root() + "\n";
    if (write(pipefd[1], root.data(), root.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(pipefd[1]);
  char buf[256] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  ASSERT_GT(n, 1);
  std::string root(buf, static_cast<size_t>(n - 1));
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_TRUE(vanishes(root + "/qksimd.sock")) << "the daemon outlived its owner";
  fs::remove_all(root);
}

TEST(Lifetime, ForkedChildDestroyingItsCopyDoesNotStopTheSimulator) {
  qksim::Simulator sim({qksim::TokenSpec{}});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // What exit() does to a static simulator inherited over fork.
    sim.~Simulator();
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  EXPECT_NO_THROW(sim.state(0));
  EXPECT_TRUE(fs::exists(sim.devfs_path() + "/001/002"));
}

}  // namespace

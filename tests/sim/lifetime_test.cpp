// A simulator instance ends with its owner: on destruction, and soon after
// the owning process is killed; a forked child leaving through exit()
// does not end it. Its folder (with the tokens' PINs) goes with it, and what
// a daemon killed along with its owner leaves is removed at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  EXPECT_TRUE(vanishes(root)) << "the daemon or its folder (with the PINs) outlived the owner";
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

// Waits (bounded) until process pid has ended (gone, or not yet waited for).
bool ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
    struct timespec ts {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

// qksim-run in a TMPDIR of its own, running a command that tells where the
// instance is and then waits.
class KilledLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *run = std::getenv("QKSIM_RUN");
    ASSERT_TRUE(run) << "QKSIM_RUN names the launcher";
    char templ[] = "/tmp/qksim-tmpdir-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    tmp_ = templ;
    std::string told = tmp_ + "/told";
    launcher_ = fork();
    ASSERT_GE(launcher_, 0);
    if (launcher_ == 0) {
      setenv("TMPDIR", tmp_.c_str(), 1);
      std::string script = "echo \"$USB_DEVFS_PATH $$\" >'" + told + ".part' && mv '" + told + ".part' '" + told +
                           "' && exec sleep 600";
      execl(run, "qksim-run", "--", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 2000 && !fs::exists(told); ++i) {
      struct timespec ts {0, 5 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    std::ifstream in(told);
    std::string devfs;
    ASSERT_TRUE(in >> devfs >> command_) << "the command did not start";
    root_ = fs::path(devfs).parent_path().string();
    ASSERT_TRUE(fs::exists(root_ + "/qksimd.sock"));
  }
  void TearDown() override {
    if (command_ > 0) kill(command_, SIGKILL);
    if (launcher_ > 0) {
      kill(launcher_, SIGKILL);
      waitpid(launcher_, nullptr, 0);
    }
    fs::remove_all(tmp_);
  }
  void kill_launcher() {
    kill(launcher_, SIGKILL);
    waitpid(launcher_, nullptr, 0);
    launcher_ = -1;
  }
  pid_t daemon_pid() const {
    std::ifstream in(root_ + "/qksimd.pid");
    std::string key;
    pid_t pid = -1;
    in >> key >> pid;
    return key == "pid" ? pid : -1;
  }
  // Another qksim-run in the same TMPDIR, from start to end.
  int run_again() const {
    std::string cmd = "TMPDIR='" + tmp_ + "' '" + std::getenv("QKSIM_RUN") + "' -- true";
    return std::system(cmd.c_str());
  }

  std::string tmp_, root_;
  pid_t launcher_ = -1, command_ = -1;
};

TEST_F(KilledLauncher, InstanceVanishesWithTheLauncher) {
  kill_launcher();
  EXPECT_TRUE(vanishes(root_));
}

TEST_F(KilledLauncher, NextStartRemovesWhatAKilledDaemonLeft) {
  // What is not provably stale stays: a live instance, a folder without a
  // daemon record, another user's folder.
  setenv("TMPDIR", tmp_.c_str(), 1);
  qksim::Simulator live({qksim::TokenSpec{}});
  unsetenv("TMPDIR");

  pid_t daemon = daemon_pid();
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGKILL);
  ASSERT_TRUE(ended(daemon));
  kill_launcher();
  ASSERT_TRUE(fs::exists(root_ + "/tokens.conf")) << "left behind, PINs and all";

  std::vector<std::string> kept = {live.root(), tmp_ + "/qksim-norecd"};
  fs::create_directory(kept[1]);
  if (geteuid() == 0) {
    kept.push_back(tmp_ + "/qksim-foreig");
    fs::create_directory(kept.back());
    fs::copy_file(root_ + "/qksimd.pid", kept.back() + "/qksimd.pid");
    ASSERT_EQ(chown(kept.back().c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(run_again(), 0);
  EXPECT_FALSE(fs::exists(root_));
  for (const std::string &k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_NO_THROW(live.state(0));
}

}  // namespace

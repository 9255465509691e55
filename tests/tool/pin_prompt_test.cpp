// The PIN prompt on a terminal: qktool runs on a pseudo-terminal, types
// come from the test, and what the terminal shows is read back. A PIN typed
// must never be echoed.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_rig.h"

namespace tooltest {
namespace {

using qksim::Model;

// qktool on a terminal of its own.
class Terminal {
 public:
  // The child side of the fork becomes qktool and the parent side only keeps the master end. Each
  // entry of env must hold a value, since the loop dereferences it without a check; unlike
  // ToolRig's environment(), this one cannot remove a variable.
  Terminal(const ToolRig &rig, const std::vector<std::string> &args, const EnvChanges &env) {
    std::vector<std::string> argv{QKTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("QKTOKEN_CONF", rig.library_conf.c_str(), 1);
      // PINs inherited from the caller's environment go first, since the tests expect a prompt;
      // env is applied afterwards so that a test can still supply one of them.
      for (const char *v : {"QKTOOL_PIN", "QKTOOL_SO_PIN", "QKTOOL_NEW_PIN"}) unsetenv(v);
      for (const auto &[name, value] : env) setenv(name.c_str(), value->c_str(), 1);
      std::vector<char *> p;
      for (std::string &a : argv) p.push_back(a.data());
      p.push_back(nullptr);
      execv(p[0], p.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and finish() then returns 127.
      _exit(127);
    }
  }
  // finish() sets pid_ to -1, so the kill is for a test that left early through a failed ASSERT;
  // without the waitpid a zombie would remain.
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads what the terminal shows until it holds text (or the end).
  bool wait_for(const std::string &text) {
    // The 60 seconds cover the whole call, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The search covers all output since the start, so text that was already shown succeeds at
    // once. "New user PIN: " and "Repeat new user PIN: " stay distinct through the capital N.
    while (shown.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      const ssize_t n = read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once the child's side is closed, so this is also the
      // normal end of output.
      if (n <= 0) return false;
      shown.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string &keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Reads to the end and returns the exit status.
  int finish() {
    // A NUL is not expected in the output, so this search drains the terminal until the read
    // fails, and its false result is ignored.
    wait_for(std::string(1, '\0'));  // until the terminal closes
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string shown;

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

class PinPrompt : public ::testing::Test {
 protected:
  PinPrompt() : rig({token(Model::QK210, {0x51, 0x52, 0x53, 0x54}, {1, 2, 3, 4, 5, 6, 7, 8})}) {}
  ToolRig rig;
};

TEST_F(PinPrompt, AsksWithoutEcho) {
  Terminal t(rig, {"pin", "verify", "--pid", "51525354"}, {});
  ASSERT_TRUE(t.wait_for("User PIN: ")) << t.shown;
  t.type(std::string(kUserPin) + "\n");
  EXPECT_EQ(t.finish(), 0) << t.shown;
  EXPECT_EQ(t.shown.find(kUserPin), std::string::npos) << "the PIN was echoed: " << t.shown;
  bool verified = false;  // the PIN typed reached the token
  // token() fills the user PIN with 0x22, so the test looks for that value at bytes 4 and 11, the
  // two ends of eight bytes, in a command sent to the token.
  for (const auto &f : rig.sim().frames(0)) {
    verified = verified || (f.command && f.clear[0] == 0x41 && f.clear[1] == 0 && f.clear[4] == 0x22 &&
                            f.clear[11] == 0x22);
  }
  EXPECT_TRUE(verified);
}

TEST_F(PinPrompt, AWrongPinTypedIsRefused) {
  Terminal s(rig, {"pin", "verify", "--so", "--pid", "51525354"}, {});
  ASSERT_TRUE(s.wait_for("SO PIN: ")) << s.shown;
  s.type("9999999999999999\n");
  EXPECT_EQ(s.finish(), 1);
  EXPECT_NE(s.shown.find("verifying the SO PIN: Err: PIN is wrong! 14 attempts left"), std::string::npos) << s.shown;
  EXPECT_EQ(s.shown.find("9999999999999999"), std::string::npos) << s.shown;
}

// QKTOOL_PIN answers for the current PIN, leaving only the new one to be prompted for. The second
// run depends on the first having left the old PIN in force.
TEST_F(PinPrompt, NewPinIsAskedTwice) {
  {
    Terminal t(rig, {"pin", "change", "--pid", "51525354"}, {{"QKTOOL_PIN", kUserPin}});
    ASSERT_TRUE(t.wait_for("New user PIN: ")) << t.shown;
    t.type("4444444444444444\n");
    ASSERT_TRUE(t.wait_for("Repeat new user PIN: ")) << t.shown;
    t.type("4444444444444445\n");
    EXPECT_EQ(t.finish(), 2);
    EXPECT_NE(t.shown.find("qktool: the two new PINs differ"), std::string::npos) << t.shown;
    EXPECT_EQ(hex(rig.sim().state(0).user_pin), kUserPin);
  }
  Terminal t(rig, {"pin", "change", "--pid", "51525354"}, {{"QKTOOL_PIN", kUserPin}});
  ASSERT_TRUE(t.wait_for("New user PIN: ")) << t.shown;
  t.type("4444444444444444\n");
  ASSERT_TRUE(t.wait_for("Repeat new user PIN: ")) << t.shown;
  t.type("4444444444444444\n");
  EXPECT_EQ(t.finish(), 0) << t.shown;
  EXPECT_EQ(hex(rig.sim().state(0).user_pin), "4444444444444444");
  // Four digits are enough to catch a partial echo of the new PIN.
  EXPECT_EQ(t.shown.find("4444"), std::string::npos) << t.shown;
}

}  // namespace
}  // namespace tooltest

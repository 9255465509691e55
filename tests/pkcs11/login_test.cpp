// Logins through the module and the rest of the machine: a signer killed at
// any frame of a signature leaves no login behind, a client that never logs
// in leaves another program's login alone, and a PIN changed by one of
// several long-lived applications costs the others no attempt. The token's
// state as the simulator holds it, and a data-area write without a PIN
// through the library, are the verdict.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "p11_rig.h"
#include "qktoken.h"

extern char **environ;

namespace p11test {
namespace {

constexpr uint8_t kVerify = 0x41;
constexpr char kNewPin[] = "3333333333333333";

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execve(args[0], args.data(), environ);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  // One line to it, one line back.
  std::string ask(const std::string &line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    char answer[64] = {};
    if (std::fgets(answer, sizeof answer, from_) == nullptr) return "(no answer)";
    return std::string(answer, std::strcspn(answer, "\n"));
  }
  void end(int signal_number) {
    kill(pid_, signal_number);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

std::string rv_text(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", rv);
  return text;
}

// This process's own use of the token through the library, as another
// program.
class Library {
 public:
  Library() {
    int count = 0;
    if (qk_FindToken(kPid, &count) != QK_OK || qk_OpenToken(&handle_, kPid, 1) != QK_OK) {
      throw std::runtime_error("the library finds no token");
    }
  }
  ~Library() { qk_CloseToken(handle_); }
  int handle() const { return handle_; }
  // A write into the data area: refused (QK_ERR_ACCESS_DENIED) unless the
  // token is logged in.
  int write_without_pin() {
    const unsigned char byte = 0x5A;
    return qk_Write(handle_, 0, 1, &byte);
  }

 private:
  int handle_ = -1;
};

class Pkcs11Logins : public ModuleRig {
 protected:
  void make_key() {
    generate_key(open_session(init_and_slot()));
    p11->C_Finalize(nullptr);
  }

  // Commands process pid sent after its n-th verification (counted from 1).
  std::size_t commands_after_verify(pid_t pid, int n) {
    std::size_t count = 0;
    int verifications = 0;
    for (const qksim::FrameRecord &f : sim->frames(0)) {
      if (!f.command || f.pid != pid) continue;
      if (verifications >= n) ++count;
      if (f.clear[0] == kVerify) ++verifications;
    }
    return verifications >= n ? count : 0;
  }
  bool verified(pid_t pid, int n) {
    int verifications = 0;
    for (const qksim::FrameRecord &f : sim->frames(0)) {
      verifications += f.command && f.pid == pid && f.clear[0] == kVerify;
    }
    return verifications >= n;
  }
};

// The signer is killed after each frame of a signature's transaction in
// turn (verification, the seven frames of the private operation, the
// reset): the next transaction of one of our programs finds the token
// logged off, and a write without a PIN is refused.
TEST_F(Pkcs11Logins, NoLoginOutlivesAKilledSigner) {
  make_key();
  for (int signal_number : {SIGKILL, SIGTERM}) {
    for (std::size_t point = 0; point <= 8; ++point) {
      const std::string where = std::string(strsignal(signal_number)) + " after frame " +
                                std::to_string(point) + " of a signature";
      sim->clear_frames(0);
      sim->delay_answers(0, 3);
      Child signer({QK_SIGN_WORKER, module_path(), kUserPin, "1000", folder->file("signatures")});
      // Its second verification is the first signature's (the first, C_Login's).
      while (!verified(signer.pid(), 2) || commands_after_verify(signer.pid(), 2) < point) {
        poll(nullptr, 0, 1);
      }
      signer.end(signal_number);
      sim->delay_answers(0, 0);
      data_labels(restart());   // the store is read in a transaction of the module
      EXPECT_FALSE(sim->state(0).user_verified) << where;
      EXPECT_EQ(Library().write_without_pin(), QK_ERR_ACCESS_DENIED) << where;
      p11->C_Finalize(nullptr);
    }
  }
}

// Clients that never log in close the token without the log-off that would
// end the login of another program.
TEST_F(Pkcs11Logins, AClientWithoutLoginLeavesAnotherProgramsLogin) {
  make_key();
  Library other;
  ASSERT_EQ(qk_Verify(other.handle(), QK_PIN_USER, kUserPin), QK_OK);
  const std::vector<std::vector<std::string>> clients = {
      {"--generate-random", "16"}, {"-L"}, {"-O"}};
  for (const auto &args : clients) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", module_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const editor_test::ProgramResult r = run(*folder, argv);
    ASSERT_EQ(r.exit_status, 0) << transcript(r);
    EXPECT_TRUE(sim->state(0).user_verified) << "pkcs11-tool " << args[0];
  }
  EXPECT_EQ(other.write_without_pin(), QK_OK) << "the other program's login is gone";
}

// Long-lived applications logged in with the user PIN, a retry count of 3.
class Pkcs11PinEpoch : public Pkcs11Logins {
 protected:
  void SetUp() override {
    Pkcs11Logins::SetUp();
    make_key();
    Library so;
    ASSERT_EQ(qk_Verify(so.handle(), QK_PIN_SO, kSoPin), QK_OK);
    ASSERT_EQ(qk_SetupToken(so.handle(), 0, 3, 0, 0), QK_OK);
    for (int i = 0; i < 3; ++i) {
      apps.push_back(std::make_unique<Child>(std::vector<std::string>{QK_LOGIN_WORKER, module_path()}));
      ASSERT_EQ(apps.back()->ask(std::string("login ") + kUserPin), "0") << "application " << i;
    }
    ASSERT_EQ(sim->state(0).user_attempts_left, 3);
  }
  std::vector<std::unique_ptr<Child>> apps;
};

// Changed through one of them: the others drop the PIN they hold without
// sending it, so no attempt is spent, however many they are.
TEST_F(Pkcs11PinEpoch, AChangeThroughTheModuleCostsNoAttempt) {
  ASSERT_EQ(apps[0]->ask(std::string("setpin ") + kUserPin + " " + kNewPin), "0");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(apps[i]->ask("sign"), rv_text(CKR_USER_NOT_LOGGED_IN)) << "application " << i;
  }
  EXPECT_EQ(sim->state(0).user_attempts_left, 3);
  EXPECT_EQ(apps[0]->ask("sign"), "0") << "the one that changed it goes on";
  EXPECT_EQ(apps[1]->ask(std::string("login ") + kNewPin), "0");
  EXPECT_EQ(apps[1]->ask("sign"), "0");
}

// Changed by another program: each application spends one attempt on the
// PIN it holds and then drops it.
TEST_F(Pkcs11PinEpoch, AChangeByAnotherProgramCostsOneAttemptEach) {
  apps.pop_back();
  ASSERT_EQ(qk_ChangeUserPIN(Library().handle(), kUserPin, kNewPin), QK_OK);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(apps[i]->ask("sign"), rv_text(CKR_USER_NOT_LOGGED_IN)) << "application " << i;
    EXPECT_EQ(apps[i]->ask("sign"), rv_text(CKR_KEY_HANDLE_INVALID)) << "logged out: no key shown";
  }
  EXPECT_EQ(sim->state(0).user_attempts_left, 3 - static_cast<int>(apps.size()));
}

}  // namespace
}  // namespace p11test

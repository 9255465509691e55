// qktool beside other programs on the token. No login outlives qktool: a
// stop signal after the login ends the command only once the token is
// reset, and another program's reset cannot land between qktool's login and
// its operation. The token itself is the judge: its logins as the simulator
// holds them, and a data-area write without a PIN made by this process,
// which the token must refuse. A program that holds the token for long makes
// qktool give up after one wait of lock_timeout.

#include <qktoken.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_rig.h"

namespace tooltest {
namespace {

using qksim::Model;

const char kPid[] = "51525354";
constexpr int kAnswerDelayMs = 20;  // a window for the signal while the login lasts

std::vector<std::string> on_token(std::vector<std::string> args) {
  args.insert(args.end(), {"--pid", kPid});
  return args;
}

EnvChanges pins() { return {{"QKTOOL_PIN", kUserPin}, {"QKTOOL_SO_PIN", kSoPin}}; }

void pause_briefly(long micros) {
  const timespec t{0, micros * 1000};
  nanosleep(&t, nullptr);
}

class LoginLifetime : public ::testing::Test {
 protected:
  LoginLifetime() : rig({token(Model::QK210, {0x51, 0x52, 0x53, 0x54}, {1, 2, 3, 4, 5, 6, 7, 8})}) {
    // This process is the other program: the library reads its settings once.
    setenv("QKTOKEN_CONF", rig.library_conf.c_str(), 1);
  }

  bool logged_in() {
    const qksim::TokenState s = rig.sim().state(0);
    return s.user_verified != 0 || s.so_verified != 0;
  }

  bool wait_for_login() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!logged_in()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pause_briefly(1000);
    }
    return true;
  }

  // This process writes the data area without giving a PIN: the token's code.
  static int write_without_pin() {
    int count = 0;
    qk_FindToken(kPid, &count);
    int handle = -1;
    if (count != 1 || qk_OpenToken(&handle, kPid, 1) != QK_OK) return -1;
    const unsigned char bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    const int rc = qk_Write(handle, 0, sizeof bytes, bytes);
    qk_CloseToken(handle);
    return rc;
  }

  void make_key_pair() {
    const ProgramResult r = rig.qktool(on_token({"rsa", "generate"}), "", pins());
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  ToolRig rig;
};

struct SignalCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  int signal_number;   // sent once the token holds qktool's login
  bool closed_output;  // or: standard output is a pipe nobody reads (SIGPIPE)
};

std::string area_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

const SignalCase kSignalCases[] = {
    {"SignIntoAClosedPipe", {"rsa", "sign", "--hash", "sha256"}, "message", SIGPIPE, true},
    {"TermMidWrite", {"write", "0"}, area_bytes(600), SIGTERM, false},
    {"HupDuringGenerate", {"rsa", "generate"}, "", SIGHUP, false},
    {"IntDuringPinChange", {"pin", "change"}, "", SIGINT, false},
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class StopSignal : public LoginLifetime, public ::testing::WithParamInterface<SignalCase> {};

// The command ends by the signal, as it would have without a login, but only
// after the token is reset: no login is left for a program without a PIN.
TEST_P(StopSignal, EndsTheCommandAfterTheLogin) {
  const SignalCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_key_pair());
  EnvChanges env = pins();
  env.emplace_back("QKTOOL_NEW_PIN", "4444444444444444");
  rig.sim().delay_answers(0, c.closed_output ? 0 : kAnswerDelayMs);
  Started qktool(rig, on_token(c.args), c.input, env, c.closed_output);
  if (!c.closed_output) {
    ASSERT_TRUE(wait_for_login()) << "qktool never logged in";
    qktool.signal(c.signal_number);
  }
  const ProgramResult r = qktool.wait();
  rig.sim().delay_answers(0, 0);
  EXPECT_EQ(r.term_signal, c.signal_number) << "exit status " << r.exit_status << ": " << r.err;
  EXPECT_FALSE(logged_in());
  EXPECT_EQ(write_without_pin(), QK_ERR_ACCESS_DENIED);
  if (c.args.front() == "write") {
    const auto area = rig.sim().state(0).data_area;
    EXPECT_EQ(std::string(area.begin(), area.begin() + 600), c.input) << "the write was finished first";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignal, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase> &c) { return std::string(c.param.name); });

// Another program resets the token's security state over and over, as each
// operation of the PKCS#11 module ends: every qktool command still finds its
// own login in place, from its PIN check to its operation.
TEST_F(LoginLifetime, AnotherProgramsResetsNeverLandInside) {
  ASSERT_NO_FATAL_FAILURE(make_key_pair());
  std::atomic<bool> stop{false};
  std::atomic<int> resets{0};
  std::thread other([&] {
    int count = 0, handle = -1;
    qk_FindToken(kPid, &count);
    if (count != 1 || qk_OpenToken(&handle, kPid, 1) != QK_OK) return;
    while (!stop) {
      if (qk_ResetSecurityState(handle) == QK_OK) ++resets;
      pause_briefly(300);
    }
    qk_CloseToken(handle);
  });
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"rsa", "sign", "--hash", "sha256"}, "message"},
      {{"key", "set", "--slot", "2", "--type", "tdes"}, std::string(16, 'k')},
      {{"write", "100"}, area_bytes(200)},
  };
  int failures = 0;
  for (int round = 0; round < 10; ++round) {
    for (const auto &[args, input] : commands) {
      const ProgramResult r = rig.qktool(on_token(args), input, pins());
      if (r.exit_status != 0) {
        ++failures;
        ADD_FAILURE() << args.front() << " " << args[1] << ": " << r.err;
      }
    }
  }
  stop = true;
  other.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(resets.load(), 30) << "the other program hardly ran";
}

// SIGKILL runs no code: the login stays behind, but the next qktool command,
// even one that needs no PIN, logs the token off before anything else.
TEST_F(LoginLifetime, AKilledCommandsLoginEndsAtTheNextCommand) {
  rig.sim().delay_answers(0, kAnswerDelayMs);
  Started killed(rig, on_token({"write", "0"}), area_bytes(600), pins());
  ASSERT_TRUE(wait_for_login());
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait().term_signal, SIGKILL);
  rig.sim().delay_answers(0, 0);
  ASSERT_TRUE(logged_in()) << "the login a kill leaves behind";
  rig.sim().clear_frames(0);
  const ProgramResult r = rig.qktool(on_token({"serial"}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The commands the token got: the log-off comes before the serial query.
  std::vector<uint8_t> commands;
  for (const qksim::FrameRecord &f : rig.sim().frames(0)) {
    if (f.command) commands.push_back(f.clear[0]);
  }
  constexpr uint8_t kLogOff = 0x42, kSerialQuery = 0x43;
  const auto log_off = std::find(commands.begin(), commands.end(), kLogOff);
  EXPECT_LT(log_off - commands.begin(), std::find(commands.begin(), commands.end(), kSerialQuery) - commands.begin());
  EXPECT_FALSE(logged_in());
  EXPECT_EQ(write_without_pin(), QK_ERR_ACCESS_DENIED);
}

// The sum of the PIN epochs of every token: the semaphore set that our
// programs read before they send a user PIN they keep (0 while it is missing).
long pin_epochs() {
  constexpr key_t kEpochKey = 0x716B5045;
  const int set = semget(kEpochKey, 0, 0);
  if (set < 0) return 0;
  struct semid_ds ds {};
  semctl(set, 0, IPC_STAT, &ds);
  std::vector<unsigned short> values(ds.sem_nsems);
  if (semctl(set, 0, GETALL, values.data()) != 0) return -1;
  long sum = 0;
  for (unsigned short v : values) sum += v;
  return sum;
}

// Programs that keep the user PIN learn of each change made by qktool, so
// that they spend no attempt on the old PIN; a refused change is none.
TEST_F(LoginLifetime, PinChangesMoveThePinEpoch) {
  const long before = pin_epochs();
  EnvChanges change = pins();
  change.emplace_back("QKTOOL_NEW_PIN", "4444444444444444");
  ProgramResult r = rig.qktool(on_token({"pin", "change"}), "", change);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(pin_epochs(), before + 1);
  r = rig.qktool(on_token({"pin", "reset"}), "", pins());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(pin_epochs(), before + 2);
  change[0].second = "5555555555555555";  // not the current user PIN
  r = rig.qktool(on_token({"pin", "change"}), "", change);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(pin_epochs(), before + 2);
}

// qktool finds its token without the pause of qk_FindToken's discovery;
// qk_FindToken keeps it.
TEST_F(LoginLifetime, OnlyTheLibrarysOwnDiscoveryPauses) {
  const ProgramResult r = rig.qktool(on_token({"info"}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(rig.sim().pauses_seen(), 0u);
  int count = 0;
  EXPECT_EQ(qk_FindToken(kPid, &count), QK_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(rig.sim().pauses_seen(), 1u);
}

// The semaphore is held by this process for good: qktool waits once, for the
// lock_timeout set, and says so; it does not wait again to list the devices.
TEST_F(LoginLifetime, GivesUpAfterOneWaitForAHeldToken) {
  rig.library_conf = rig.write_file("lock.conf", "transport_key = " + hex(kTransportKey) + "\nlock_timeout = 2\n");
  int count = 0, handle = -1;
  qk_FindToken(kPid, &count);
  ASSERT_EQ(qk_OpenToken(&handle, kPid, 1), QK_OK);
  ASSERT_EQ(qk_BeginTransaction(handle), QK_OK);
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = rig.qktool(on_token({"random", "64"}));
  const auto waited = std::chrono::steady_clock::now() - start;
  qk_EndTransaction(handle);
  qk_CloseToken(handle);
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(r.err.rfind("qktool: finding the tokens: Err: timed out waiting for the token (ETIMEDOUT)", 0), 0u)
      << r.err;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::milliseconds(3500)) << "a second wait";
}

}  // namespace
}  // namespace tooltest

// The programs' transactions: a login whose program dies before its reset
// (SIGKILL, no code run) is ended by the next transaction of any process,
// before anything else; refusals and failed transfers leave the mark as the
// token's state needs; and the PIN epoch seen across processes.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "programs.h"
#include "qktoken.h"

namespace reliability {
namespace {

using apitest::kSoPinText;
using apitest::kUserPinText;
namespace programs = qk::programs;

constexpr int kBoundSeconds = 60;
constexpr char kWrongPinText[] = "9999999999999999";
constexpr key_t kLoginMarkKey = 0x716B4C4D;
constexpr int kMarkOfFirstDevice = 2;  // bus 001, device 002

// A child made by fork that runs `body` and reports one byte (its result
// code, or 'k' once it waits to be killed) on a pipe.
class Child {
 public:
  explicit Child(const std::function<int()> &body) {
    if (pipe(fd_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fd_[0]);
      const char rc = static_cast<char>(body());
      if (write(fd_[1], &rc, 1) != 1) _exit(1);
      _exit(0);
    }
    close(fd_[1]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_[0]);
  }
  // The byte it reported, or -1000 when none came within the bound.
  int report() const {
    pollfd p{fd_[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, kBoundSeconds * 1000) != 1 || read(fd_[0], &c, 1) != 1) return -1000;
    return c;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int exit_status() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int fd_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The handle of the one token, from the programs' discovery.
int find_token() {
  programs::Device d{};
  int count = 0;
  if (programs::refresh(programs::kSerial, &d, 1, &count) != QK_OK || count != 1) return -1;
  return d.handle;
}

int login_mark() {
  const int set = semget(kLoginMarkKey, 0, 0);
  return set < 0 ? -1 : semctl(set, kMarkOfFirstDevice, GETVAL);
}

class ReliabilityDeadHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<qksim::Simulator>(std::vector<qksim::TokenSpec>{apitest::token_spec()});
    apitest::write_settings(sim->root());
  }
  std::vector<qksim::Frame64> sent() const { return apitest::commands(*sim); }
  // A data-area write that needs a login: 0 when one is left on the token.
  int write_without_pin(int handle) {
    const unsigned char byte = 0x5A;
    return qk_Write(handle, 0, 1, &byte);
  }

  std::unique_ptr<qksim::Simulator> sim;
};

TEST_F(ReliabilityDeadHolder, AKilledHoldersLoginEndsAtTheNextTransaction) {
  struct Case {
    const char *name;
    unsigned kind;
    const char *pin;
  };
  for (const Case c : {Case{"user", QK_PIN_USER, kUserPinText}, Case{"SO", QK_PIN_SO, kSoPinText}}) {
    SCOPED_TRACE(c.name);
    Child holder([&c] {
      const int h = find_token();
      if (h < 0 || programs::begin_transaction(h) != QK_OK) return 1;
      if (programs::log_in(h, c.kind, c.pin) != QK_OK) return 2;
      return static_cast<int>('k');  // killed before its reset
    });
    ASSERT_EQ(holder.report(), 'k');
    holder.kill_now();
    const qksim::TokenState left = sim->state(0);
    EXPECT_EQ(left.user_verified + left.so_verified, 1) << "the kill left the login on the token";
    EXPECT_EQ(login_mark(), 1);

    const int h = find_token();
    ASSERT_GE(h, 0);
    sim->clear_frames(0);
    ASSERT_EQ(programs::begin_transaction(h), QK_OK);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u) << "the log-off comes before anything else";
    EXPECT_EQ(apitest::bytes_of(frames[0], 0, 2), (std::vector<uint8_t>{0x42, 0x00}));
    EXPECT_EQ(write_without_pin(h), QK_ERR_ACCESS_DENIED) << "no login is left to use";
    EXPECT_EQ(programs::end_transaction(h), QK_OK);
    EXPECT_EQ(login_mark(), 0);

    sim->clear_frames(0);
    ASSERT_EQ(programs::begin_transaction(h), QK_OK);
    EXPECT_TRUE(sent().empty()) << "the mark was cleared: no second log-off";
    ASSERT_EQ(programs::end_transaction(h), QK_OK);
    ASSERT_EQ(programs::close_quietly(h), QK_OK);
  }
}

// Without the programs' transaction the killed holder's login is there for
// anybody: what begin_transaction closes.
TEST_F(ReliabilityDeadHolder, WithoutItTheLoginOutlivesItsProgram) {
  Child holder([] {
    const int h = find_token();
    if (h < 0 || qk_BeginTransaction(h) != QK_OK) return 1;
    return qk_Verify(h, QK_PIN_SO, kSoPinText) == QK_OK ? static_cast<int>('k') : 2;
  });
  ASSERT_EQ(holder.report(), 'k');
  holder.kill_now();
  const int h = find_token();
  ASSERT_EQ(qk_BeginTransaction(h), QK_OK);
  EXPECT_EQ(write_without_pin(h), QK_OK);
  ASSERT_EQ(qk_EndTransaction(h), QK_OK);
}

TEST_F(ReliabilityDeadHolder, ALoginResetInTimeLeavesNoMark) {
  const int h = find_token();
  ASSERT_EQ(programs::begin_transaction(h), QK_OK);
  ASSERT_EQ(programs::log_in(h, QK_PIN_USER, kUserPinText), QK_OK);
  EXPECT_EQ(login_mark(), 1) << "set before the PIN went out";
  EXPECT_EQ(write_without_pin(h), QK_OK);
  ASSERT_EQ(programs::end_transaction(h), QK_OK) << "ends with the reset";
  EXPECT_EQ(login_mark(), 0);
  EXPECT_EQ(sim->state(0).user_verified, 0);
  EXPECT_EQ(apitest::bytes_of(sent().back(), 0, 2), (std::vector<uint8_t>{0x42, 0x00}));
}

// The mark follows what the token did: a refused PIN made no login; a
// transfer that failed after the PIN went out may have; a nested transaction
// does not take its own login for a dead holder's.
TEST_F(ReliabilityDeadHolder, MarkFollowsWhatTheTokenDid) {
  const int h = find_token();
  ASSERT_EQ(programs::log_in(h, QK_PIN_USER, kUserPinText), -EPERM) << "no login outside a transaction";
  EXPECT_TRUE(sent().size() == 3u) << "and nothing sent";

  ASSERT_EQ(programs::begin_transaction(h), QK_OK);
  EXPECT_TRUE(QK_IS_PIN_WRONG(programs::log_in(h, QK_PIN_USER, kWrongPinText)));
  EXPECT_EQ(login_mark(), 0) << "a wrong PIN made no login";
  ASSERT_EQ(programs::log_in(h, QK_PIN_SO, kSoPinText), QK_OK);
  EXPECT_TRUE(QK_IS_PIN_WRONG(programs::log_in(h, QK_PIN_USER, kWrongPinText)));
  EXPECT_EQ(login_mark(), 1) << "the SO's login is still there";

  sim->clear_frames(0);
  ASSERT_EQ(programs::begin_transaction(h), QK_OK);
  EXPECT_TRUE(sent().empty()) << "nested: its own login is no dead holder's";
  ASSERT_EQ(programs::end_transaction(h), QK_OK);
  EXPECT_EQ(sim->state(0).so_verified, 1) << "the inner end does not reset";
  ASSERT_EQ(programs::end_transaction(h), QK_OK);
  EXPECT_EQ(sim->state(0).so_verified, 0);
  EXPECT_EQ(login_mark(), 0);

  // The answer to the PIN never comes: whether the token took it is unknown.
  ASSERT_EQ(programs::begin_transaction(h), QK_OK);
  sim->fail_get_report(0, 61);
  EXPECT_EQ(programs::log_in(h, QK_PIN_USER, kUserPinText), -ETIMEDOUT);
  EXPECT_EQ(programs::end_transaction(h), QK_OK) << "the reset at the end goes through";
  EXPECT_EQ(login_mark(), 0);
}

TEST_F(ReliabilityDeadHolder, AThreadThatEndsAfterItsLoginLeavesItToTheNextTransaction) {
  const int h = find_token();
  std::thread holder([h] {
    ASSERT_EQ(programs::begin_transaction(h), QK_OK);
    ASSERT_EQ(programs::log_in(h, QK_PIN_SO, kSoPinText), QK_OK);
  });  // the library ends its transaction when it exits, not its login
  holder.join();
  EXPECT_EQ(sim->state(0).so_verified, 1);
  sim->clear_frames(0);
  ASSERT_EQ(programs::begin_transaction(h), QK_OK);
  EXPECT_EQ(write_without_pin(h), QK_ERR_ACCESS_DENIED);
  ASSERT_EQ(programs::end_transaction(h), QK_OK);
}

// A mark set that another user made unusable refuses the login before the
// PIN goes out.
TEST_F(ReliabilityDeadHolder, AnUnusableMarkSetRefusesTheLogin) {
  const int foreign = semget(kLoginMarkKey, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(foreign, 0) << "each test runs in an IPC namespace of its own";
  const int h = find_token();
  ASSERT_EQ(programs::begin_transaction(h), QK_OK) << "a set without marks of ours holds none";
  sim->clear_frames(0);
  EXPECT_EQ(programs::log_in(h, QK_PIN_USER, kUserPinText), -EINVAL) << "a set of one semaphore";
  EXPECT_TRUE(sent().empty()) << "the PIN was not sent";
  ASSERT_EQ(programs::end_transaction(h), QK_OK);
  semctl(foreign, 0, IPC_RMID);
}

// The epoch that one process moves on before its change is what every other
// process reads next, with no frame; it outlives the process that moved it.
TEST_F(ReliabilityDeadHolder, PinEpochAcrossProcesses) {
  const int h = find_token();
  const std::array<uint8_t, 8> serial = sim->state(0).serial;
  uint32_t before = 77;
  ASSERT_EQ(programs::read_pin_epoch(serial.data(), &before), QK_OK);
  EXPECT_EQ(before, 0u) << "no set yet";
  sim->clear_frames(0);

  Child changer([&serial] {
    const int own = find_token();
    if (own < 0 || programs::begin_transaction(own) != QK_OK) return 1;
    uint32_t now = 0;
    if (programs::bump_pin_epoch(serial.data(), &now) != QK_OK || now != 1) return 2;
    if (qk_ChangeUserPIN(own, kUserPinText, "3333333333333333") != QK_OK) return 3;
    return programs::end_transaction(own) == QK_OK ? 0 : 4;
  });
  ASSERT_EQ(changer.report(), 0);
  ASSERT_EQ(changer.exit_status(), 0);
  const std::size_t frames_of_change = sent().size();

  uint32_t after = 0;
  ASSERT_EQ(programs::begin_transaction(h), QK_OK);
  ASSERT_EQ(programs::read_pin_epoch(serial.data(), &after), QK_OK);
  EXPECT_NE(after, before) << "the cached PIN is not to be sent";
  ASSERT_EQ(programs::end_transaction(h), QK_OK);
  EXPECT_EQ(sent().size(), frames_of_change) << "reading the epoch sends nothing";

  std::array<uint8_t, 8> other = serial;
  other[7] ^= 1;
  uint32_t unrelated = 9;
  ASSERT_EQ(programs::read_pin_epoch(other.data(), &unrelated), QK_OK);
  EXPECT_EQ(unrelated, 0u) << "another token's epoch did not move";
}

}  // namespace
}  // namespace reliability

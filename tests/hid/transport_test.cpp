// CommandReport: send failures, the bounded poll, short transfers, the
// channel in place, and the semaphore left free.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "evp_reference.h"
#include "qktoken.h"
#include "open_token.h"
#include "sim_support.h"

namespace {

using hidtest::commands;
using hidtest::kPid;
using hidtest::token;
using qksim::Model;
using qksim::Simulator;
using Frame = std::array<uint8_t, 64>;

Frame serial_query() {
  Frame f{};
  f[0] = 0x43;
  return f;
}

Frame filled(uint8_t v) {
  Frame f{};
  f.fill(v);
  return f;
}

// One token of the given model, found and opened.
class OpenToken : public hidtest::OpenTokenTest {
 protected:
  void SetUp() override {
    hidtest::OpenTokenTest::SetUp();
    qksim::reset_pause_counts();
  }

  int exchange(Frame &response) {
    Frame command = serial_query();
    return CommandReport(h_, command.data(), response.data());
  }

  // Another process makes one exchange; it must not wait for a semaphore that
  // this process failed to give back. The wait is bounded so that a leaked
  // lock fails the test instead of hanging it. The child does not inherit the
  // open token: it opens it itself.
  int exchange_in_child() {
    const pid_t child = fork();
    if (child == 0) {
      Frame response{};
      if (QK_Open(0, &h_, kPid.data()) != QK_OK) _exit(2);
      _exit(exchange(response) == QK_OK ? 0 : 1);
    }
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      const timespec step{0, 100 * 1000 * 1000};
      nanosleep(&step, nullptr);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -2;
  }
};

TEST_P(OpenToken, SerialQueryThroughCommandReport) {
  Frame response = filled(0xEE);
  ASSERT_EQ(exchange(response), QK_OK);
  EXPECT_EQ(response[0], 0x8C);
  const auto serial = token(GetParam()).serial;
  EXPECT_TRUE(std::equal(serial.begin(), serial.end(), response.begin() + 4));
  EXPECT_EQ(qksim::pause_counts().usleeps, 0u);
}

TEST_P(OpenToken, CommandIsWrappedInPlaceOnQk210) {
  Frame command = serial_query();
  Frame response{};
  ASSERT_EQ(CommandReport(h_, command.data(), response.data()), QK_OK);
  const auto cmds = commands(sim_, 0);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(command, cmds[0].wire);  // the caller's buffer holds what went out
  EXPECT_EQ(command[0], 0x43);
  EXPECT_EQ(cmds[0].clear, serial_query());
  EXPECT_EQ(cmds[0].wrapped, GetParam() == Model::QK210);
  EXPECT_EQ(response, hidtest::answers(sim_, 0)[0].clear);
}

struct SendFailure {
  const char *name;
  int fail_errno;     // fail_set_report with this errno, or 0
  int short_bytes;    // short_set_report with this count, or -1
  int result;
};

TEST_P(OpenToken, SendFailuresLeaveResponseAndSemaphore) {
  const SendFailure cases[] = {
      {"eio", EIO, -1, -EIO},
      {"epipe", EPIPE, -1, -EPIPE},
      {"short0", 0, 0, -EIO},
      {"short10", 0, 10, -EIO},
      {"short63", 0, 63, -EIO},
  };
  for (const SendFailure &c : cases) {
    if (c.fail_errno != 0) sim_.fail_set_report(0, 1, c.fail_errno);
    if (c.short_bytes >= 0) sim_.short_set_report(0, c.short_bytes);
    Frame response = filled(0xAB);
    EXPECT_EQ(exchange(response), c.result) << c.name;
    EXPECT_EQ(response, filled(0xAB)) << c.name;
    EXPECT_EQ(exchange_in_child(), 0) << c.name;
  }
}

TEST_P(OpenToken, FetchFailingTwiceCostsTwoPauses) {
  sim_.fail_get_report(0, 2);
  Frame response{};
  EXPECT_EQ(exchange(response), QK_OK);
  const auto pauses = qksim::pause_counts();
  EXPECT_EQ(pauses.usleeps, 2u);
  EXPECT_EQ(pauses.usleep_micros, 1000000u);
  EXPECT_EQ(commands(sim_, 0).size(), 1u);  // one command, fetched three times
}

TEST_P(OpenToken, PollIsBounded) {
  struct Case {
    int failures;
    int result;
  };
  for (Case c : {Case{60, QK_OK}, Case{61, -ETIMEDOUT}}) {
    qksim::reset_pause_counts();
    sim_.fail_get_report(0, c.failures);
    Frame response = filled(0xAB);
    EXPECT_EQ(exchange(response), c.result) << c.failures;
    EXPECT_EQ(qksim::pause_counts().usleeps, 60u) << c.failures;
    if (c.result != QK_OK) {
      EXPECT_EQ(response, filled(0xAB));
    }
  }
  EXPECT_EQ(exchange_in_child(), 0);
}

volatile sig_atomic_t g_ticks = 0;
void count_tick(int) { g_ticks = g_ticks + 1; }

// Each pause lasts its 500 ms against the monotonic clock even when a signal
// arrives every millisecond (real pauses here, not the interposer's instant
// ones).
TEST_P(OpenToken, SignalsDoNotShortenThePauses) {
  struct sigaction tick {};
  tick.sa_handler = count_tick;  // no SA_RESTART: sleeps return with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &tick, &previous), 0);
  setenv("QKSIM_REAL_SLEEP", "1", 1);
  const itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
  g_ticks = 0;
  sim_.fail_get_report(0, 3);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  Frame response{};
  const int rc = exchange(response);
  setitimer(ITIMER_REAL, &off, nullptr);
  clock_gettime(CLOCK_MONOTONIC, &end);
  unsetenv("QKSIM_REAL_SLEEP");
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(rc, QK_OK);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_GE(seconds, 1.5) << "three pauses of 500 ms";
  EXPECT_GT(g_ticks, 100) << "the signals did arrive";
}

TEST_P(OpenToken, UnpluggedTokenEndsTheExchangeAtOnce) {
  sim_.unplug_after(0, 0);  // takes the command, then is gone
  Frame response = filled(0xAB);
  EXPECT_EQ(exchange(response), -ENODEV);
  EXPECT_EQ(qksim::pause_counts().usleeps, 0u);
  EXPECT_EQ(response, filled(0xAB));
  // Gone before the send: the send fails.
  EXPECT_EQ(exchange(response), -ENODEV);
}

TEST_P(OpenToken, ErrorStatusStillFillsTheResponse) {
  sim_.force_status(0, 0x43, 0xF5);
  Frame response = filled(0xAB);
  EXPECT_EQ(exchange(response), QK_ERR_DEVICE_F5);
  EXPECT_EQ(response[0], 0xF5);
  EXPECT_EQ(response, hidtest::answers(sim_, 0)[0].clear);
}

TEST_P(OpenToken, WrongPinCountIsReadAfterUnwrapping) {
  const std::array<uint8_t, 8> wrong{9, 9, 9, 9, 9, 9, 9, 9};
  const int rc = QK_VerifyPIN(h_, QK_PIN_USER, wrong.data());
  const int left = sim_.state(0).user_attempts_left;
  ASSERT_GT(left, 0);
  EXPECT_EQ(rc, QK_ERR_PIN_WRONG(left));
}

// The report has a fixed size: an answer of any shorter length is a failed
// transfer, and the caller's buffer stays as it was (it read as success with
// the missing bytes zero, or garbled once unwrapped on a QK210).
TEST_P(OpenToken, ShortAnswerIsAnError) {
  for (int n = 0; n < 64; ++n) {
    SCOPED_TRACE("answer of " + std::to_string(n) + " bytes");
    sim_.short_answer(0, n);
    Frame response = filled(0xAB);
    EXPECT_EQ(exchange(response), -EIO);
    EXPECT_EQ(response, filled(0xAB));
    std::array<unsigned char, 60> area;
    area.fill(0xAB);
    sim_.short_answer(0, n);
    EXPECT_EQ(QK_Read(h_, 0, 60, area.data()), -EIO);
    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0xAB; }));
    std::array<unsigned char, 8> serial;
    serial.fill(0xAB);
    sim_.short_answer(0, n);
    EXPECT_EQ(QK_GetHSN(h_, serial.data()), -EIO);
    EXPECT_TRUE(std::all_of(serial.begin(), serial.end(), [](uint8_t b) { return b == 0xAB; }));
  }
  std::array<unsigned char, 8> serial{};
  EXPECT_EQ(QK_GetHSN(h_, serial.data()), QK_OK) << "whole answers are taken again";
  EXPECT_EQ(serial, token(GetParam()).serial);
}

TEST_P(OpenToken, EntriesWithoutDeviceAnswer2) {
  for (int h : {-1, 1, 31, 32, 5000}) {
    Frame command = serial_query();
    Frame response = filled(0xAB);
    EXPECT_EQ(CommandReport(h, command.data(), response.data()), QK_ERR_NOT_OPEN) << h;
    EXPECT_EQ(command, serial_query());
    EXPECT_EQ(response, filled(0xAB));
  }
  ASSERT_EQ(QK_CloseHandle(h_), QK_OK);
  sim_.clear_frames(0);
  Frame command = serial_query();
  Frame response{};
  EXPECT_EQ(CommandReport(h_, command.data(), response.data()), QK_ERR_NOT_OPEN);
  EXPECT_TRUE(sim_.frames(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Models, OpenToken, ::testing::Values(Model::QK10, Model::QK210),
                         hidtest::model_name);

}  // namespace

// Registration rules seen from the API: handles the caller has not opened,
// discovery dropping every registration, the whole-row close rule, and
// processes made by fork.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

// Checks who may use a handle: a process must be registered on the handle's row, and the device
// must be open. The tests call the public API and also edit the rows directly with AddThread,
// RemoveThread and CheckOpen, to stage other processes that need not exist. Recorded frames then
// show whether a call reached the token, above all whether a close sent the log-off frame 0x42.
// The fork tests run their steps in a child through in_child and judge them by its exit status,
// because a failed expectation in the child would not reach the parent.
struct HandleCall {
  const char *name;
  std::function<int(int)> call;
};

// Every function that takes a handle, with arguments that are otherwise
// acceptable, so that only the handle can make it fail.
std::vector<HandleCall> handle_calls() {
  // Static storage lets the lambdas use these buffers without capturing them, and keeps them valid
  // after this function returns. The lambdas that pass len set it first, since the calls share it.
  static unsigned char buf[256];
  static unsigned char pub[128], priv[128];
  static int len;
  static char text[128];
  static unsigned short version;
  return {
      {"qk_CloseToken", [](int h) { return qk_CloseToken(h); }},
      {"qk_Verify", [](int h) { return qk_Verify(h, 0, kUserPinText); }},
      {"qk_ResetPIN", [](int h) { return qk_ResetPIN(h, kSoPinText); }},
      {"qk_ChangeUserPIN", [](int h) { return qk_ChangeUserPIN(h, kUserPinText, kUserPinText); }},
      {"qk_ResetSecurityState", [](int h) { return qk_ResetSecurityState(h); }},
      {"qk_LogOff", [](int h) { return qk_LogOff(h); }},
      {"qk_Read", [](int h) { return qk_Read(h, 0, 10, buf); }},
      {"qk_Write", [](int h) { return qk_Write(h, 0, 10, buf); }},
      {"qk_SetupToken", [](int h) { return qk_SetupToken(h, 1, 1, 0, 0); }},
      {"qk_SetKeyEx", [](int h) { return qk_SetKeyEx(h, 0, 1, "key"); }},
      {"qk_SetKey", [](int h) { return qk_SetKey(h, 1, "key"); }},
      {"qk_GenRandom", [](int h) { return qk_GenRandom(h, buf); }},
      {"qk_GetSN", [](int h) { return qk_GetSN(h, buf); }},
      {"qk_TurnOnLED", [](int h) { return qk_TurnOnLED(h); }},
      {"qk_TurnOffLED", [](int h) { return qk_TurnOffLED(h); }},
      {"qk_HMAC_MD5", [](int h) { return qk_HMAC_MD5(h, 1, 3, "abc", buf); }},
      {"qk_GetSNEx", [](int h) { len = 120; return qk_GetSNEx(h, text, &len); }},
      {"qk_SetSNEx", [](int h) { return qk_SetSNEx(h, "serial", 6); }},
      {"qk_GetVersion", [](int h) { return qk_GetVersion(h, &version); }},
      {"qk_RSAGenKey", [](int h) { return qk_RSAGenKey(h, 1024, pub, priv); }},
      {"qk_RSASetKey", [](int h) { return qk_RSASetKey(h, 0, pub, priv); }},
      {"qk_RSAPublicEncrypt", [](int h) { len = 16; return qk_RSAPublicEncrypt(h, buf, &len, 1); }},
      {"qk_RSAPrivateEncrypt", [](int h) { len = 16; return qk_RSAPrivateEncrypt(h, buf, &len, 1); }},
      {"qk_RSAPublicDecrypt", [](int h) { len = 128; return qk_RSAPublicDecrypt(h, buf, &len, 2); }},
      {"qk_RSAPrivateDecrypt", [](int h) { len = 128; return qk_RSAPrivateDecrypt(h, buf, &len, 2); }},
      {"qk_TDesEncrypt", [](int h) { return qk_TDesEncrypt(h, 1, buf, 16); }},
      {"qk_TDesDecrypt", [](int h) { return qk_TDesDecrypt(h, 1, buf, 16); }},
  };
}

using ApiHandles = TokenTest;

TEST_F(ApiHandles, EveryFunctionRefusesHandlesNotOpenedByTheCaller) {
  // -1 and 32 lie just outside the table, and the INT limits catch careless index arithmetic. 1
  // and 31 are valid positions, but the fixture opened just one token, so nobody is registered
  // there.
  for (int h : {-1, 32, INT_MIN, INT_MAX, 1, 31}) {
    for (const auto &c : handle_calls()) {
      EXPECT_EQ(c.call(h), QK_ERR_NOT_OPEN) << c.name << " handle " << h;
    }
  }
  EXPECT_TRUE(sent().empty()) << "no exchange for a refused handle";
}

TEST_F(ApiHandles, GetSessionKeyAnswersZeroForAnyHandle) {
  // Unlike the functions in handle_calls(), this one accepts even the out-of-range handles -1 and
  // 32.
  for (int h : {-1, 0, 32}) EXPECT_EQ(qk_GetSessionKey(h), QK_OK);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ApiHandles, DiscoveryDropsEveryRegistration) {
  const auto pid = static_cast<uint32_t>(getpid());
  // CheckOpen gives 0 for a registered process and -1 otherwise; this proves there was a
  // registration to lose.
  ASSERT_EQ(CheckOpen(handle, pid), 0);
  int count = 0;
  ASSERT_EQ(qk_FindToken(kPidText, &count), QK_OK);
  for (int h = 0; h < 32; ++h) EXPECT_EQ(CheckOpen(h, pid), -1) << h;
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_ERR_NOT_OPEN);
  // Discovery has entered the token again, so opening it is enough to restore the caller's access.
  ASSERT_EQ(qk_OpenToken(&handle, kPidText, 1), QK_OK);
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK);
}

TEST_F(ApiHandles, RejectedDiscoveryTextChangesNothing) {
  int count = 77;
  // One digit short, one digit too many, a character that is not hexadecimal, and no text at all.
  // The count of 77 must survive each of them.
  for (const char *text : {"0A0B0C0", "0A0B0C0D0", "0A0B0C0G", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(qk_FindToken(text, &count), QK_ERR_INVALID_PARAMETER) << (text ? text : "null");
  }
  EXPECT_EQ(qk_FindToken(kPidText, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(count, 77);
  EXPECT_TRUE(sent().empty()) << "nothing was closed or probed";
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK) << "the token is still open and registered";
}

TEST_F(ApiHandles, OpenTokenIndexRules) {
  int h = 99;
  // Token indexes start at 1, so 0 and -3 are invalid arguments, while 2 is a well-formed index
  // with no token behind it and gives a different code. The 99 in h shows that a failed open
  // leaves the caller's variable alone.
  EXPECT_EQ(qk_OpenToken(&h, kPidText, 0), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_OpenToken(&h, kPidText, -3), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_OpenToken(&h, kPidText, 2), QK_ERR_OPEN_FAILED);
  EXPECT_EQ(h, 99);
  EXPECT_EQ(qk_OpenToken(nullptr, kPidText, 1), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_OpenToken(&h, "0A0B0C0E", 1), QK_ERR_INVALID_PARAMETER) << "another PID";
  EXPECT_EQ(h, 99);
}

bool is_logoff(const qksim::Frame64 &f) { return f[0] == 0x42; }

// The device is closed only by the close that empties the handle's row.
TEST_F(ApiHandles, WholeRowCloseRule) {
  // An invented process identifier, different from the caller's, is enough: the row only stores
  // numbers.
  const uint32_t other = static_cast<uint32_t>(getpid()) + 100000u;
  ASSERT_EQ(AddThread(handle, other), QK_OK);
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
  EXPECT_TRUE(sent().empty()) << "no log-off while another process is registered";
  EXPECT_EQ(qk_CloseToken(handle), QK_ERR_NOT_OPEN) << "the caller is no longer registered";

  // Registering directly, without qk_OpenToken, shows that the device itself was never closed; a
  // fresh open could hide that.
  ASSERT_EQ(AddThread(handle, static_cast<uint32_t>(getpid())), QK_OK);
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK) << "the device stayed open";
  // Now the caller is the last one on the row, so its next close must reach the device.
  RemoveThread(handle, other);
  sim->clear_frames(0);

  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(is_logoff(frames[0]));
  EXPECT_EQ(frames[0][1], 1);
  // A second close finds the device closed.
  ASSERT_EQ(AddThread(handle, static_cast<uint32_t>(getpid())), QK_OK);
  // Registration alone does not make a handle usable: the row names the caller again, but the
  // device behind it is closed.
  EXPECT_EQ(qk_CloseToken(handle), QK_ERR_NOT_OPEN);
  handle = -1;
}

// With 100 other processes on the row the open succeeds at the device but
// the caller is not registered.
TEST_F(ApiHandles, OpenOnAFullRowGives28) {
  const auto pid = static_cast<uint32_t>(getpid());
  // The caller leaves first, so that the 100 invented identifiers, pid + 1000 to pid + 1099, fill
  // the row exactly.
  RemoveThread(handle, pid);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(AddThread(handle, pid + 1000u + i), QK_OK);
  int h = -1;
  EXPECT_EQ(qk_OpenToken(&h, kPidText, 1), QK_ERR_TOO_MANY_PROCESSES);
  EXPECT_EQ(CheckOpen(handle, pid), -1);
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_ERR_NOT_OPEN);
  handle = -1;
}

// Runs body in a child process; its exit status is the number of the first
// failed step (0 when all passed).
int in_child(const std::function<int()> &body) {
  const pid_t child = fork();
  // _exit skips the exit handlers and static destructors inherited from the test program, and the
  // child never returns into the test body, where it would tear down the parent's fixture a second
  // time.
  if (child == 0) _exit(body());
  int status = 0;
  // A child killed by a signal, such as an expired alarm, has no exit status and counts as -1,
  // which no step number uses.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives the process that sent each command frame, in order; answer frames are skipped. The
// simulator's record covers parent and child alike, which is why the identifier is needed to tell
// them apart.
std::vector<pid_t> senders(const qksim::Simulator &sim) {
  std::vector<pid_t> out;
  for (const auto &f : sim.frames(0)) {
    if (f.command) out.push_back(f.pid);
  }
  return out;
}

TEST_F(ApiHandles, ForkedChildMustOpenTheTokenItself) {
  // The child compares its own handle with this copy: opening the same token again must give the
  // same position.
  const int h = handle;
  const int failed_step = in_child([h]() {
    unsigned char serial[8];
    // The child inherits the table by fork, but its process identifier is not on the row, so both
    // the use and the close are refused until it opens the token.
    if (qk_GetSN(h, serial) != QK_ERR_NOT_OPEN) return 1;
    if (qk_CloseToken(h) != QK_ERR_NOT_OPEN) return 2;
    int mine = -1;
    if (qk_OpenToken(&mine, kPidText, 1) != QK_OK || mine != h) return 3;
    if (qk_GetSN(mine, serial) != QK_OK) return 4;
    // The parent's identifier is still in the child's copy of the row.
    if (qk_CloseToken(mine) != QK_OK) return 5;
    return 0;
  });
  EXPECT_EQ(failed_step, 0);
  for (const auto &f : sent()) {
    EXPECT_NE(f[0], 0x42) << "the child's close must not log the token off";
  }
  // Taken after the child has ended, so the next call must add exactly one frame, sent by the
  // parent.
  const auto frame_count = sent().size();
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK);
  EXPECT_EQ(sent().size(), frame_count + 1);
  EXPECT_EQ(senders(*sim).back(), getpid());
}

// A thread of the parent is inside an exchange (holding the library's lock)
// when another thread forks: the child, which has no such thread, must still
// be able to open and use the token. Bounded by an alarm in the child.
TEST_F(ApiHandles, ForkDuringAnotherThreadsExchangeLeavesTheChildUsable) {
  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  // Keeps exchanges going without a pause, so that a fork is likely to land while the lock is
  // held.
  std::thread busy([&] {
    unsigned char random[16];
    while (!stop) {
      if (qk_GenRandom(handle, random) == QK_OK) ++exchanges;
    }
  });
  // Round 0 waits for 2 successful exchanges, round 4 for 10, so the thread is known to be making
  // progress before each fork.
  for (int round = 0; round < 5; ++round) {
    while (exchanges < 2 * (round + 1)) std::this_thread::yield();
    const int failed_step = in_child([]() {
      // If the child blocks on a lock whose owner does not exist there, the alarm ends it after 20
      // seconds; in_child then returns -1 and the test fails instead of hanging.
      alarm(20);
      int mine = -1;
      if (qk_OpenToken(&mine, kPidText, 1) != QK_OK) return 1;
      unsigned char serial[8];
      if (qk_GetSN(mine, serial) != QK_OK) return 2;
      return 0;
    });
    EXPECT_EQ(failed_step, 0) << "round " << round;
  }
  stop = true;
  // The thread uses stop, exchanges and the fixture by reference, so it must end before they go;
  // destroying a joinable std::thread would also terminate the program.
  busy.join();
}

TEST_F(ApiHandles, TwoProcessesOnOneTokenFirstCloseLeavesItOpen) {
  const int failed_step = in_child([]() {
    int count = 0, mine = -1;
    // Unlike the earlier fork test, this child runs its own discovery, which drops registrations
    // in its copy of the table but must not disturb the parent's.
    if (qk_FindToken(kPidText, &count) != QK_OK || count != 1) return 1;
    if (qk_OpenToken(&mine, kPidText, 1) != QK_OK) return 2;
    unsigned char serial[8];
    if (qk_GetSN(mine, serial) != QK_OK) return 3;
    if (qk_CloseToken(mine) != QK_OK) return 4;
    return 0;
  });
  ASSERT_EQ(failed_step, 0);
  unsigned char serial[8] = {};
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK) << "the parent's handle survives the child's close";
  // Comparing the bytes shows that the parent still gets this token's real answer, not just a
  // success code.
  const auto expected = token_spec().serial;
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), serial));
}

}  // namespace
}  // namespace apitest

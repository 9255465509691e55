// Discovery, opening, closing and the per-token channel, observed on the
// frames the simulated tokens received.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "evp_reference.h"
#include "qktoken.h"
#include "sim_support.h"

namespace {

using hidtest::commands;
using hidtest::kOtherPid;
using hidtest::kPid;
using hidtest::token;
using qksim::Model;
using qksim::Simulator;
using qksim::TokenSpec;

constexpr uint8_t kStatusAccessDenied = 0xF4;

int find(int *count, const hidtest::Pid &pid = kPid) { return QK_Find(pid.data(), count); }

struct DiscoveryCase {
  const char *name;
  std::vector<TokenSpec> tokens;
  int fail_pid_query_at;  // position in the probe order whose 0x46 gets 0xF4, or -1
  int result;
  int count;
  int read_only_at = -1;  // position in the probe order made read-only, or -1
};

TokenSpec without_product_string() {
  TokenSpec s = token(Model::QK10);
  s.product_string = false;
  return s;
}

TokenSpec foreign_usb_ids() {
  TokenSpec s = token(Model::QK10);
  s.product_id = static_cast<uint16_t>(QK_ProductID + 1);
  return s;
}

// A device file the program may not open for writing: every transfer fails.
TokenSpec read_only_device() {
  TokenSpec s = token(Model::QK210);
  s.read_only = true;
  return s;
}

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, ResultAndCount) {
  const DiscoveryCase &c = GetParam();
  Simulator sim(c.tokens);
  int count = -1;
  if (c.fail_pid_query_at >= 0 || c.read_only_at >= 0) {
    // A first walk tells the bus order; the second one meets the failure.
    find(&count);
    const auto order = hidtest::probe_order(sim, static_cast<int>(c.tokens.size()));
    if (c.fail_pid_query_at >= 0) {
      sim.force_status(order.at(static_cast<std::size_t>(c.fail_pid_query_at)), 0x46,
                       kStatusAccessDenied);
    }
    if (c.read_only_at >= 0) sim.set_read_only(order.at(static_cast<std::size_t>(c.read_only_at)), true);
    count = -1;
  }
  EXPECT_EQ(find(&count), c.result);
  EXPECT_EQ(count, c.count);
  // Exactly the entries found can be opened.
  for (int i = 0; i <= c.count; ++i) {
    int h = -7;
    EXPECT_EQ(QK_Open(i, &h, kPid.data()), i < c.count ? QK_OK : QK_ERR_OPEN_FAILED) << i;
    EXPECT_EQ(h, i < c.count ? i : -7);
  }
  CloseAllDevice();
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Discovery,
    ::testing::Values(
        DiscoveryCase{"none", {}, -1, QK_ERR_INVALID_PARAMETER, 0},
        DiscoveryCase{"foreign_usb_ids_only", {foreign_usb_ids()}, -1, QK_ERR_INVALID_PARAMETER, 0},
        DiscoveryCase{"wrong_pid_only", {token(Model::QK210, kOtherPid)}, -1, QK_OK, 0},
        // A device that cannot be used does not hide the tokens found (the
        // last probe's code came back although two were entered).
        DiscoveryCase{"two_good_then_failing",
                      {token(Model::QK210), token(Model::QK10), token(Model::QK210)},
                      2, QK_OK, 2},
        DiscoveryCase{"two_good_then_read_only",
                      {token(Model::QK210), token(Model::QK10), token(Model::QK210)},
                      -1, QK_OK, 2, 2},
        DiscoveryCase{"failing_only", {token(Model::QK10)}, 0, QK_ERR_INVALID_PARAMETER, 0},
        DiscoveryCase{"no_product_string_then_good", {without_product_string(), token(Model::QK10)},
                      -1, QK_OK, 1},
        DiscoveryCase{"no_product_string_only", {without_product_string()}, -1,
                      QK_ERR_INVALID_PARAMETER, 0},
        DiscoveryCase{"read_only_only", {read_only_device()}, -1, QK_ERR_INVALID_PARAMETER, 0},
        DiscoveryCase{"both_models", {token(Model::QK10), token(Model::QK210)}, -1, QK_OK, 2}),
    [](const ::testing::TestParamInfo<DiscoveryCase> &c) { return std::string(c.param.name); });

// Opened read-only by libusb's fallback, every transfer fails with EPERM:
// the token hears nothing and is not entered; writable again, it is.
TEST(DiscoveryProbe, DeviceWithoutWriteAccessIsPassedOver) {
  Simulator sim({read_only_device(), token(Model::QK10)});
  int count = -1;
  find(&count);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(sim.frames(0).empty());
  EXPECT_FALSE(sim.frames(1).empty());
  sim.set_read_only(0, false);
  EXPECT_EQ(find(&count), QK_OK);
  EXPECT_EQ(count, 2);
  CloseAllDevice();
}

TEST(DiscoveryProbe, FramesOfBothModels) {
  Simulator sim({token(Model::QK210), token(Model::QK10), without_product_string()});
  int count = 0;
  ASSERT_EQ(find(&count), QK_OK);
  ASSERT_EQ(count, 2);
  const auto clear_a0 = hidtest::frame({0xA0});
  const auto clear_46 = hidtest::frame({0x46});

  // QK210: 0xA0 in the clear, then the PID query wrapped under the new key.
  const auto f210 = commands(sim, 0);
  ASSERT_EQ(f210.size(), 2u);
  EXPECT_EQ(f210[0].wire, clear_a0);
  EXPECT_FALSE(f210[0].wrapped);
  EXPECT_TRUE(f210[1].wrapped);
  EXPECT_EQ(f210[1].clear, clear_46);
  EXPECT_NE(f210[1].wire, clear_46);

  // QK10: both in the clear.
  const auto f10 = commands(sim, 1);
  ASSERT_EQ(f10.size(), 2u);
  EXPECT_EQ(f10[0].wire, clear_a0);
  EXPECT_EQ(f10[1].wire, clear_46);

  // No product string: opened and closed again, never spoken to.
  EXPECT_TRUE(sim.frames(2).empty());
}

TEST(DiscoveryProbe, SessionKeyIsTheTokens) {
  Simulator sim({token(Model::QK210)});
  int count = 0;
  ASSERT_EQ(find(&count), QK_OK);
  // The wrapped PID query decrypts under the token's session key (K1 K2 K1).
  const auto sk = sim.state(0).session_key;
  std::array<uint8_t, 24> key{};
  std::copy(sk.begin(), sk.end(), key.begin());
  std::copy(sk.begin(), sk.begin() + 8, key.begin() + 16);
  const auto cmds = commands(sim, 0);
  ASSERT_EQ(cmds.size(), 2u);
  std::array<uint8_t, 63> body{};
  std::copy(cmds[1].wire.begin() + 1, cmds[1].wire.end(), body.begin());
  const auto zeros = std::array<uint8_t, 63>{};
  EXPECT_EQ(hidtest::reference_wrap(key.data(), zeros.data()), body);
  EXPECT_EQ(cmds[1].wire[0], 0x46);
}

TEST(DiscoveryProbe, FailedSessionKeyExchangeMeansClearFrames) {
  Simulator sim({token(Model::QK210)});
  sim.force_status(0, 0xA0, kStatusAccessDenied);
  int count = 0;
  find(&count);
  const auto cmds = commands(sim, 0);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].wire, hidtest::frame({0x46}));  // PID query in the clear
}

TEST(DiscoveryProbe, AtMost32TokensAreEntered) {
  std::vector<TokenSpec> descs(33, token(Model::QK10));
  Simulator sim(descs);
  int count = 0;
  EXPECT_EQ(find(&count), QK_OK);
  EXPECT_EQ(count, 32);
  int untouched = 0;  // the walk stopped before the 33rd
  for (int t = 0; t < 33; ++t) untouched += sim.frames(t).empty() ? 1 : 0;
  EXPECT_EQ(untouched, 1);
  int h = -1;
  EXPECT_EQ(QK_Open(31, &h, kPid.data()), QK_OK);
  EXPECT_EQ(h, 31);
  EXPECT_EQ(QK_CloseHandle(31), QK_OK);
}

TEST(DiscoveryArguments, NullPointers) {
  int count = 9;
  EXPECT_EQ(QK_Find(nullptr, &count), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(QK_Find(kPid.data(), nullptr), QK_ERR_INVALID_PARAMETER);
}

// Fixture: one QK210 and one QK10, both with the PID wanted, found.
class TwoTokens : public ::testing::Test {
 protected:
  static TokenSpec with_serial(Model m, uint8_t first) {
    TokenSpec s = token(m);
    for (auto &b : s.serial) b = first++;
    return s;
  }
  TwoTokens() : sim_({with_serial(Model::QK210, 0x10), with_serial(Model::QK10, 0x20)}) {}
  void SetUp() override {
    int count = 0;
    ASSERT_EQ(find(&count), QK_OK);
    ASSERT_EQ(count, 2);
    const auto order = hidtest::probe_order(sim_, 2);
    ASSERT_EQ(order.size(), 2u);
    for (int e = 0; e < 2; ++e) entry_[order[static_cast<std::size_t>(e)]] = e;
    e210_ = entry_[0];
    e10_ = entry_[1];
    sim_.clear_frames(0);
    sim_.clear_frames(1);
  }
  void TearDown() override { CloseAllDevice(); }

  int open(int index) {
    int h = -1;
    EXPECT_EQ(QK_Open(index, &h, kPid.data()), QK_OK);
    return h;
  }

  Simulator sim_;
  int entry_[2] = {-1, -1};  // table entry of token 0 (QK210) and 1 (QK10)
  int e210_ = -1, e10_ = -1;
};

TEST_F(TwoTokens, OpenArgumentsThatGive5) {
  struct Case {
    int index;
    bool null_pid;
    bool null_handle;
  };
  for (Case c : {Case{-1, false, false}, Case{2, false, false}, Case{0, true, false},
                 Case{0, false, true}, Case{32, false, false}}) {
    int h = 77;
    EXPECT_EQ(QK_Open(c.index, c.null_handle ? nullptr : &h, c.null_pid ? nullptr : kPid.data()),
              QK_ERR_OPEN_FAILED);
    EXPECT_EQ(h, 77);
  }
  EXPECT_TRUE(sim_.frames(0).empty());
  EXPECT_TRUE(sim_.frames(1).empty());
}

TEST_F(TwoTokens, OpenWithAnotherPid) {
  int h = 77;
  EXPECT_EQ(QK_Open(e210_, &h, kOtherPid.data()), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h, 77);
  EXPECT_EQ(QK_CloseHandle(e210_), QK_ERR_NOT_OPEN);
}

TEST_F(TwoTokens, OpenWithFailingPidQuery) {
  sim_.force_status(0, 0x46, kStatusAccessDenied);
  int h = 77;
  EXPECT_EQ(QK_Open(e210_, &h, kPid.data()), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h, 77);
  EXPECT_EQ(QK_CloseHandle(e210_), QK_ERR_NOT_OPEN);
}

TEST_F(TwoTokens, OpenOfAnUnpluggedToken) {
  sim_.unplug(1);
  int h = 77;
  // Whether usb_open or the PID query notices first, the entry stays closed.
  const int rc = QK_Open(e10_, &h, kPid.data());
  EXPECT_TRUE((rc == QK_ERR_OPEN_FAILED && h == -1) || (rc == QK_ERR_INVALID_PARAMETER && h == 77))
      << rc << " " << h;
  EXPECT_EQ(QK_CloseHandle(e10_), QK_ERR_NOT_OPEN);
}

TEST_F(TwoTokens, CloseSendsLogOffInTheClear) {
  for (int t = 0; t < 2; ++t) {
    const int h = open(entry_[t]);
    ASSERT_EQ(h, entry_[t]);
    sim_.clear_frames(t);
    EXPECT_EQ(QK_CloseHandle(h), QK_OK);
    const auto cmds = commands(sim_, t);
    ASSERT_EQ(cmds.size(), 1u) << "token " << t;
    EXPECT_EQ(cmds[0].wire, hidtest::frame({0x42, 0x01})) << "token " << t;
    EXPECT_EQ(QK_CloseHandle(h), QK_ERR_NOT_OPEN);
  }
}

TEST_F(TwoTokens, DiscoveryClosesEarlierHandles) {
  open(0);
  open(1);
  sim_.clear_frames(0);
  sim_.clear_frames(1);
  int count = 0;
  ASSERT_EQ(find(&count), QK_OK);
  // Both were logged off in the clear by the new discovery.
  for (int t = 0; t < 2; ++t) {
    const auto cmds = commands(sim_, t);
    ASSERT_GE(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].wire, hidtest::frame({0x42, 0x01}));
  }
  EXPECT_EQ(QK_CloseHandle(0), QK_ERR_NOT_OPEN);
  EXPECT_EQ(QK_CloseHandle(1), QK_ERR_NOT_OPEN);
}

int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

TEST_F(TwoTokens, OpeningTwiceDoesNotLeakTheFirstHandle) {
  const int before = open_descriptors();
  open(e210_);
  open(e210_);
  open(e210_);
  EXPECT_EQ(QK_CloseHandle(e210_), QK_OK);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TwoTokens, EachTokenGetsFramesInItsOwnForm) {
  const int h210 = open(e210_);
  const int h10 = open(e10_);
  sim_.clear_frames(0);
  sim_.clear_frames(1);
  for (int round = 0; round < 2; ++round) {
    for (int h : {h210, h10, h210}) {
      std::array<uint8_t, 8> serial{};
      EXPECT_EQ(QK_GetHSN(h, serial.data()), QK_OK);
      EXPECT_EQ(serial[0], h == h210 ? 0x10 : 0x20);
      EXPECT_EQ(serial[7], h == h210 ? 0x17 : 0x27);
    }
  }
  for (const auto &f : commands(sim_, 0)) {
    EXPECT_TRUE(f.wrapped);
    EXPECT_EQ(f.clear, hidtest::frame({0x43}));
    EXPECT_NE(f.wire, f.clear);
  }
  for (const auto &f : commands(sim_, 1)) {
    EXPECT_FALSE(f.wrapped);
    EXPECT_EQ(f.wire, hidtest::frame({0x43}));
  }
  EXPECT_EQ(commands(sim_, 0).size(), 4u);
  EXPECT_EQ(commands(sim_, 1).size(), 2u);
}

// The log-off with flag 1 is the one frame a QK210 gets in the clear: the
// frames after it, a PIN among them, travel wrapped as before; the QK10 gets
// everything in the clear.
TEST_F(TwoTokens, OnlyTheLogOffWithFlagTravelsInTheClear) {
  const int h210 = open(e210_);
  const int h10 = open(e10_);
  sim_.clear_frames(0);
  EXPECT_EQ(QK_LogOff(h210, 0), QK_OK);
  EXPECT_EQ(QK_LogOff(h210, 1), QK_OK);
  const auto so = hidtest::token(Model::QK210).so_pin;
  EXPECT_EQ(QK_VerifyPIN(h210, QK_PIN_SO, so.data()), QK_OK);
  EXPECT_TRUE(sim_.state(0).so_verified);
  std::array<uint8_t, 8> serial{};
  EXPECT_EQ(QK_GetHSN(h210, serial.data()), QK_OK);
  EXPECT_EQ(serial[0], 0x10);
  EXPECT_EQ(QK_GetHSN(h10, serial.data()), QK_OK);

  const auto cmds = commands(sim_, 0);
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_TRUE(cmds[0].wrapped);
  EXPECT_EQ(cmds[0].clear, hidtest::frame({0x42, 0x00}));
  EXPECT_FALSE(cmds[1].wrapped);
  EXPECT_EQ(cmds[1].wire, hidtest::frame({0x42, 0x01}));
  EXPECT_TRUE(cmds[2].wrapped);
  EXPECT_EQ(cmds[2].clear[0], 0x41);
  EXPECT_EQ(std::search(cmds[2].wire.begin(), cmds[2].wire.end(), so.begin(), so.end()), cmds[2].wire.end());
  EXPECT_TRUE(cmds[3].wrapped);
  EXPECT_EQ(cmds[3].clear, hidtest::frame({0x43}));
  for (const auto &a : hidtest::answers(sim_, 0)) {
    EXPECT_EQ(a.wrapped, a.seq != cmds[1].seq + 1) << "each answer in its command's form";
  }
  for (const auto &f : commands(sim_, 1)) EXPECT_FALSE(f.wrapped);
}

TEST_F(TwoTokens, GetPidCopiesExactlyFourBytes) {
  const int h = open(e10_);
  std::array<uint8_t, 6> out{};
  out.fill(0xEE);
  EXPECT_EQ(QK_GetPID(h, out.data()), QK_OK);
  EXPECT_TRUE(std::equal(kPid.begin(), kPid.end(), out.begin()));
  EXPECT_EQ(out[4], 0xEE);
  sim_.force_status(1, 0x46, kStatusAccessDenied);
  out.fill(0xEE);
  EXPECT_EQ(QK_GetPID(h, out.data()), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(TwoTokens, HandlesOutsideTheTableSendNothing) {
  open(e210_);
  open(e10_);
  sim_.clear_frames(0);
  sim_.clear_frames(1);
  unsigned char buf[64] = {};
  for (int h : {-1, 32, 1000, -1000}) {
    EXPECT_EQ(QK_CloseHandle(h), QK_ERR_OPEN_FAILED);
    EXPECT_EQ(QK_GetPID(h, buf), QK_ERR_OPEN_FAILED);
    EXPECT_EQ(QK_LogOff(h, 1), QK_ERR_OPEN_FAILED);
    EXPECT_EQ(QK_LogOff(h, 0), QK_ERR_OPEN_FAILED);
    EXPECT_EQ(QK_GetSessionKey3(h, buf), QK_ERR_OPEN_FAILED);
  }
  EXPECT_TRUE(sim_.frames(0).empty());
  EXPECT_TRUE(sim_.frames(1).empty());
  // The QK210 still speaks through its channel.
  EXPECT_EQ(QK_GetPID(e210_, buf), QK_OK);
  const auto cmds = commands(sim_, 0);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(cmds[0].wrapped);
}

// On an open QK210 the request travels wrapped like every frame; the session
// key inside the answer is wrapped under the transport key all the same.
TEST_F(TwoTokens, SessionKeyExchangeOnAnOpenToken) {
  const int h = open(e210_);
  ASSERT_EQ(QK_LogOff(h, 1), QK_OK);
  std::array<uint8_t, 16> key{};
  ASSERT_EQ(QK_GetSessionKey3(h, key.data()), QK_OK);
  EXPECT_EQ(key, sim_.state(0).session_key);
  // A QK10 refuses the exchange and the output stays as it was.
  const int h10 = open(e10_);
  key.fill(0xEE);
  EXPECT_NE(QK_GetSessionKey3(h10, key.data()), QK_OK);
  EXPECT_EQ(key, (std::array<uint8_t, 16>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                          0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

}  // namespace

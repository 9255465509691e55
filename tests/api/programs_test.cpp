// The programs' discovery, device folder and quiet close against simulated
// tokens: which frames each token saw, in order, and the pauses made.
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api_test_support.h"
#include "programs.h"
#include "qktoken.h"

namespace apitest {
namespace {

using qk::programs::Device;
using qk::programs::DeviceFolder;
using qksim::Model;

// Runs refresh, close_quietly and read_device_folder of the programs against simulated tokens and
// compares the commands each token received with an exact list. The fixture builds the simulator
// from token specs, and its own refresh() sorts the result by token, so that tests can index
// devices as they index tokens. seen() reduces the recorded frames to codes and wrapping, and
// probe() gives the list a newly found device should produce. Frames are cleared between steps so
// that a check covers one step alone.
constexpr unsigned kFacts = qk::programs::kSerial | qk::programs::kVersion;
constexpr std::array<uint8_t, 4> kOtherPid{0x10, 0x20, 0x30, 0x40};

// A command as the token saw it: its code, and whether it came wrapped.
using Seen = std::pair<uint8_t, bool>;
// The key exchange that opens a probe goes out unwrapped even to a model whose later commands are
// wrapped, as there is no session key yet.
constexpr Seen kClearA0{0xA0, false};

// Reads the code from the clear form, so wrapped and unwrapped commands compare alike. Frames that
// hold no command are left out.
std::vector<Seen> seen(const qksim::Simulator &sim, int t) {
  std::vector<Seen> out;
  for (const auto &f : sim.frames(t)) {
    if (f.command) out.emplace_back(f.clear[0], f.wrapped);
  }
  return out;
}

// The probe and the facts as each model gets them.
std::vector<Seen> probe(Model m, bool facts) {
  // Only the QK210 gets wrapped commands. With facts its list is A0 in the clear, then 46, 43 and
  // A1 wrapped; a QK10 gets the same four codes, all in the clear.
  const bool w = m == Model::QK210;
  std::vector<Seen> out{kClearA0, {0x46, w}};
  if (facts) out.insert(out.end(), {{0x43, w}, {0xA1, w}});
  return out;
}

// Filling the serial with one byte makes tokens easy to tell apart. The default PID is the one the
// qk_FindToken tests look for.
qksim::TokenSpec spec(Model m, uint8_t serial_byte, std::array<uint8_t, 4> pid = {0x0A, 0x0B, 0x0C, 0x0D}) {
  qksim::TokenSpec s = token_spec(m);
  s.serial.fill(serial_byte);
  s.pid = pid;
  return s;
}

class ProgramsDiscovery : public ::testing::Test {
 protected:
  void start(std::vector<qksim::TokenSpec> tokens) {
    models_.clear();
    // The models are noted first because the specs are moved into the simulator on the next line.
    for (const auto &t : tokens) models_.push_back(t.model);
    sim = std::make_unique<qksim::Simulator>(std::move(tokens));
    write_settings(sim->root());
  }
  void clear_frames() {
    for (std::size_t t = 0; t < models_.size(); ++t) sim->clear_frames(static_cast<int>(t));
  }
  // Refreshes with the facts given; one Device per device file, by token.
  std::vector<Device> refresh(unsigned facts = kFacts, int expected_rc = QK_OK) {
    std::vector<Device> list(16);
    // Starts at -1, so a call that succeeds without setting it leaves seen_count_ at -1 and the
    // count checks fail.
    int count = -1;
    EXPECT_EQ(qk::programs::refresh(facts, list.data(), static_cast<int>(list.size()), &count), expected_rc);
    // After an expected failure there is nothing to sort, and seen_count_ keeps the value of the
    // last successful call.
    if (expected_rc != QK_OK) return {};
    // One place per token, plugged in or not. A token that was not reported keeps an empty Device,
    // so with token 2 of three unplugged the count is 2 but the vector still has three places.
    std::vector<Device> by_token(models_.size());
    for (int i = 0; i < count; ++i) {
      const Device &d = list[static_cast<std::size_t>(i)];
      by_token.at(static_cast<std::size_t>(token_of(d))) = d;
    }
    by_token.resize(models_.size());
    seen_count_ = count;
    return by_token;
  }
  // The token whose device file the device is (bus 001, 001/NNN).
  int token_of(const Device &d) const {
    // The device name is a decimal number with leading zeros, so "001" is compared as 1. Unplugged
    // tokens are passed over, which ties a name to a device that is present now.
    for (std::size_t t = 0; t < models_.size(); ++t) {
      const qksim::TokenState st = sim->state(static_cast<int>(t));
      if (st.plugged != 0 && st.devnum == std::stoi(d.info.device)) return static_cast<int>(t);
    }
    // The test is marked as failed here; returning 0 merely gives the caller an index it can use.
    ADD_FAILURE() << "no token has device file " << d.info.device;
    return 0;
  }
  void TearDown() override {
    // The registry belongs to the process and outlives the test, so handles still registered to it
    // are closed before the next test starts. The simulator is a member and still exists at this
    // point.
    for (int h = 0; h < QK_MAX_TOKENS; ++h) {
      if (CheckOpen(h, static_cast<uint32_t>(getpid())) == 0) qk::programs::close_quietly(h);
    }
  }

  std::unique_ptr<qksim::Simulator> sim;
  std::vector<Model> models_;
  int seen_count_ = 0;
};

std::array<uint8_t, 8> serial_of(const Device &d) {
  std::array<uint8_t, 8> s{};
  std::memcpy(s.data(), d.info.serial, 8);
  return s;
}

TEST_F(ProgramsDiscovery, ProbesEachNewDeviceOnceAndNeverPauses) {
  // The two tokens differ in model and PID, so one refresh covers wrapped and clear commands as
  // well as a PID that differs from the default.
  start({spec(Model::QK210, 0x21), spec(Model::QK10, 0x10, kOtherPid)});
  // The counters are read after the second refresh, so neither of the two may pause.
  qksim::reset_pause_counts();
  const auto first = refresh();
  ASSERT_EQ(seen_count_, 2);
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE("token " + std::to_string(t));
    const Device &d = first[static_cast<std::size_t>(t)];
    EXPECT_EQ(d.info.state, QK_TOKEN_USABLE);
    EXPECT_EQ(d.info.model, t == 0 ? QK_MODEL_QK210 : QK_MODEL_QK10);
    EXPECT_EQ(d.info.have, QK_INFO_PID | QK_INFO_SERIAL | QK_INFO_VERSION);
    EXPECT_EQ(serial_of(d), sim->state(t).serial);
    EXPECT_EQ(0, std::memcmp(d.info.pid, sim->state(t).pid.data(), 4)) << "tokens of every PID are entered";
    EXPECT_EQ(seen(*sim, t), probe(models_[static_cast<std::size_t>(t)], true))
        << "key exchange and PID, then the facts; no log-off, no second PID query";
    ASSERT_GE(d.handle, 0);
    EXPECT_EQ(CheckOpen(d.handle, static_cast<uint32_t>(getpid())), 0) << "the caller is registered";
  }
  EXPECT_NE(first[0].handle, first[1].handle);

  clear_frames();
  const auto again = refresh();
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(again[static_cast<std::size_t>(t)].handle, first[static_cast<std::size_t>(t)].handle);
    EXPECT_EQ(serial_of(again[static_cast<std::size_t>(t)]), serial_of(first[static_cast<std::size_t>(t)]));
    EXPECT_TRUE(seen(*sim, t).empty()) << "an entered token is sent nothing";
  }
  const qksim::PauseCounts pauses = qksim::pause_counts();
  EXPECT_EQ(pauses.sleeps + pauses.usleeps, 0u);

  // The handles serve the application API.
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(first[0].handle, serial), QK_OK);
  // One wrapped command and no new key exchange: the call goes on with the session that the
  // refresh set up.
  EXPECT_EQ(seen(*sim, 0), (std::vector<Seen>{{0x43, true}}));
}

TEST_F(ProgramsDiscovery, FactsAreReadOnceWhenFirstAskedFor) {
  start({spec(Model::QK210, 0x21)});
  const auto bare = refresh(0);
  EXPECT_EQ(bare[0].info.have, QK_INFO_PID);
  EXPECT_EQ(seen(*sim, 0), probe(Model::QK210, false));
  clear_frames();
  // Asking for the serial later costs its one command and not a second probe, and the flag joins
  // the PID's in have.
  const auto with_serial = refresh(qk::programs::kSerial);
  EXPECT_EQ(with_serial[0].handle, bare[0].handle);
  EXPECT_EQ(with_serial[0].info.have, QK_INFO_PID | QK_INFO_SERIAL);
  EXPECT_EQ(seen(*sim, 0), (std::vector<Seen>{{0x43, true}}));
  clear_frames();
  // A fact already read is answered from memory.
  refresh(qk::programs::kSerial);
  EXPECT_TRUE(seen(*sim, 0).empty());
}

TEST_F(ProgramsDiscovery, FollowsPlugAndUnplugWithoutDisturbingOpenTokens) {
  start({spec(Model::QK210, 0x21), spec(Model::QK10, 0x10), spec(Model::QK210, 0x22)});
  // Token 2 starts out unplugged, so that it can appear as a new device later on.
  sim->unplug(2);
  const auto first = refresh();
  EXPECT_EQ(seen_count_, 2);
  const int h0 = first[0].handle, h1 = first[1].handle;
  ASSERT_GE(h0, 0);
  ASSERT_EQ(qk_BeginTransaction(h0), QK_OK) << "an open transaction is left alone";
  // The login serves as a witness: a log-off sent to token 0 by the next refresh would clear
  // so_verified, which is checked below.
  ASSERT_EQ(qk_Verify(h0, QK_PIN_SO, kSoPinText), QK_OK);
  ASSERT_EQ(qk_EndTransaction(h0), QK_OK);

  // One token arrives and another leaves before the same refresh. The count stays at 2, so the
  // change shows only in the devices themselves.
  sim->plug(2);
  sim->unplug(1);
  clear_frames();
  const auto second = refresh();
  EXPECT_EQ(seen_count_, 2);
  EXPECT_EQ(second[0].handle, h0);
  EXPECT_TRUE(seen(*sim, 0).empty());
  EXPECT_TRUE(seen(*sim, 1).empty()) << "a token that is gone is sent nothing";
  EXPECT_EQ(seen(*sim, 2), probe(Model::QK210, true)) << "only the new device is probed";
  const int h2 = second[2].handle;
  ASSERT_GE(h2, 0);
  // A caller still holding h1 would otherwise reach a different token with it.
  EXPECT_NE(h2, h1) << "the dropped handle is not handed out again at once";
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(h1, serial), QK_ERR_NOT_OPEN) << "the gone token's handle is closed";
  EXPECT_EQ(sim->state(0).so_verified, 1) << "the open token's login was left alone";
  EXPECT_EQ(qk_GetSN(h0, serial), QK_OK);

  sim->plug(1);
  clear_frames();
  const auto third = refresh();
  EXPECT_EQ(seen_count_, 3);
  EXPECT_EQ(seen(*sim, 1), probe(Model::QK10, true)) << "plugged in again: a new device";
  EXPECT_GE(third[1].handle, 0);
}

// A token plugged in again gets a new device number; once the numbers wrap
// around, a device can get the name of one that was open before. That is a
// new device too: the open entry's file was unlinked, its handle goes, and
// the device is probed anew.
TEST_F(ProgramsDiscovery, ADeviceUnderTheNameOfAnOpenOneIsANewDevice) {
  start({spec(Model::QK210, 0x21)});
  const int old_handle = refresh()[0].handle;
  const int number = sim->state(0).devnum;
  bool again = false;
  // Replugs until the token has its first number back, at most 200 times. There is no refresh in
  // between, so the process still holds the old entry under the very name the new device gets.
  for (int cycle = 0; cycle < 200 && !again; ++cycle) {
    sim->unplug(0);
    sim->plug(0);
    again = sim->state(0).devnum == number;
  }
  ASSERT_TRUE(again) << "the device numbers wrap around";
  clear_frames();
  const auto now = refresh();
  EXPECT_EQ(seen(*sim, 0), probe(Model::QK210, true));
  ASSERT_GE(now[0].handle, 0);
  EXPECT_NE(now[0].handle, old_handle);
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(now[0].handle, serial), QK_OK);
  EXPECT_EQ(qk_GetSN(old_handle, serial), QK_ERR_NOT_OPEN);
}

TEST_F(ProgramsDiscovery, ADeviceThatCannotBeUsedIsProbedAgainNextTime) {
  qksim::TokenSpec read_only = spec(Model::QK210, 0x66);
  read_only.read_only = true;
  start({spec(Model::QK10, 0x10), read_only});
  // Two different failures in one refresh: token 0 answers the PID query with a refusal, and the
  // device file of token 1 does not give the access needed. The forced status applies once, so the
  // second refresh finds token 0 in order.
  sim->force_status(0, 0x46, 0xF3);  // no PID this time
  const auto first = refresh();
  EXPECT_EQ(first[0].info.state, QK_TOKEN_PID_REFUSED);
  EXPECT_EQ(first[0].info.code, QK_ERR_PID_NOT_SET);
  EXPECT_EQ(first[0].handle, -1);
  EXPECT_EQ(first[1].info.state, QK_TOKEN_NO_ACCESS);
  // System errors are reported as negative errno values, refusals by the token as QK_ERR codes.
  EXPECT_EQ(first[1].info.code, -EPERM);
  EXPECT_EQ(first[1].handle, -1);
  EXPECT_TRUE(seen(*sim, 1).empty());

  sim->set_read_only(1, false);
  clear_frames();
  const auto second = refresh();
  // Nothing is kept from the failed attempt: the probe starts over with the key exchange.
  EXPECT_EQ(seen(*sim, 0), probe(Model::QK10, true));
  EXPECT_EQ(second[0].info.state, QK_TOKEN_USABLE);
  EXPECT_EQ(second[1].info.state, QK_TOKEN_USABLE);
  EXPECT_EQ(seen(*sim, 1), probe(Model::QK210, true));
}

// A short answer to the probe's key exchange is a failed transfer, not a
// session key with zeros in it: the device is reported, and taken next time.
TEST_F(ProgramsDiscovery, AShortAnswerToTheProbeIsAFailure) {
  start({spec(Model::QK210, 0x21)});
  sim->short_answer(0, 20);  // the session key's bytes are there, the rest is not
  // The refresh as a whole still returns QK_OK, which the helper checks; the failure stands in the
  // device's own entry.
  const auto first = refresh(0);
  EXPECT_EQ(first[0].info.state, QK_TOKEN_NO_ANSWER);
  EXPECT_EQ(first[0].info.code, -EIO);
  EXPECT_EQ(first[0].handle, -1);
  clear_frames();
  const auto second = refresh(0);
  EXPECT_EQ(second[0].info.state, QK_TOKEN_USABLE);
  EXPECT_EQ(seen(*sim, 0), probe(Model::QK210, false));
}

TEST_F(ProgramsDiscovery, RefusalsChangeNothing) {
  start({spec(Model::QK210, 0x21)});
  Device d{};
  // An arbitrary value that has to survive all four refused calls.
  int count = 7;
  EXPECT_EQ(qk::programs::refresh(0, &d, 1, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk::programs::refresh(0, &d, -1, &count), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk::programs::refresh(0, nullptr, 1, &count), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(count, 7);
  const int h = refresh()[0].handle;
  ASSERT_EQ(qk_BeginTransaction(h), QK_OK);
  // The caller holds the transaction itself, so waiting for it to end would never finish; the call
  // is refused at once.
  EXPECT_EQ(qk::programs::refresh(0, &d, 1, &count), -EDEADLK);
  ASSERT_EQ(qk_EndTransaction(h), QK_OK);
  EXPECT_EQ(count, 7);
  // Four commands are the single successful probe with its facts. The refused calls and the
  // transaction added none.
  EXPECT_TRUE(seen(*sim, 0).size() == 4u);
}

// qk_FindToken's discovery keeps its pause and closes what the process had
// open, the programs' tokens included.
TEST_F(ProgramsDiscovery, FindTokenKeepsItsPauseAndItsLogOff) {
  start({spec(Model::QK210, 0x21)});
  const int h = refresh()[0].handle;
  // Cleared after the refresh, so that frames and pauses below are those of qk_FindToken alone.
  clear_frames();
  qksim::reset_pause_counts();
  int count = 0;
  ASSERT_EQ(qk_FindToken(kPidText, &count), QK_OK);
  EXPECT_EQ(count, 1);
  const qksim::PauseCounts pauses = qksim::pause_counts();
  EXPECT_EQ(pauses.sleeps, 1u);
  EXPECT_EQ(pauses.sleep_seconds, 1u);
  // First the log-off for the token that was open, then a new key exchange and the wrapped PID
  // query. The facts are not read.
  EXPECT_EQ(seen(*sim, 0), (std::vector<Seen>{{0x42, false}, kClearA0, {0x46, true}}));
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(h, serial), QK_ERR_NOT_OPEN);
}

TEST_F(ProgramsDiscovery, CloseQuietlySendsNothingAndKeepsOthersLogins) {
  start({spec(Model::QK210, 0x21)});
  const int h = refresh()[0].handle;
  ASSERT_EQ(qk_Verify(h, QK_PIN_SO, kSoPinText), QK_OK);  // as another program's login
  clear_frames();
  EXPECT_EQ(qk::programs::close_quietly(h), QK_OK);
  EXPECT_TRUE(seen(*sim, 0).empty());
  EXPECT_EQ(sim->state(0).so_verified, 1);
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(h, serial), QK_ERR_NOT_OPEN);
  // The first close gave up the handle, so a second one is refused.
  EXPECT_EQ(qk::programs::close_quietly(h), QK_ERR_NOT_OPEN);

  // Closed, the device is probed again.
  const auto again = refresh(0);
  EXPECT_EQ(seen(*sim, 0), probe(Model::QK210, false));
  EXPECT_GE(again[0].handle, 0);
}

// A child made by fork has none of its parent's tokens open: its refresh
// probes them itself (under the handles its parent had) and sends no log-off.
TEST_F(ProgramsDiscovery, AChildProbesItsOwnWithoutDisturbingItsParent) {
  start({spec(Model::QK210, 0x21)});
  const int h = refresh(0)[0].handle;
  ASSERT_EQ(qk_Verify(h, QK_PIN_SO, kSoPinText), QK_OK);
  clear_frames();
  const pid_t child = fork();
  // The child makes no test assertions, since failures recorded in its copy of memory would be
  // lost. It reports through its exit status, and _exit keeps it from running TearDown,
  // destructors or exit handlers on what it copied from the parent.
  if (child == 0) {
    Device d{};
    int count = 0;
    const int rc = qk::programs::refresh(0, &d, 1, &count);
    // The child's table starts out empty, so the same token gets the same handle number as in the
    // parent. Closing quietly matters here: a log-off would end the parent's login.
    const bool ok = rc == QK_OK && count == 1 && d.handle == h && qk::programs::close_quietly(h) == QK_OK;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen(*sim, 0), probe(Model::QK210, false)) << "the child's probe, and nothing else";
  // The simulator records the sending process with each frame, which shows that the parent sent
  // nothing.
  for (const auto &f : sim->frames(0)) EXPECT_EQ(f.pid, child);
  EXPECT_EQ(sim->state(0).so_verified, 1) << "the parent's login goes on";
  unsigned char serial[8];
  EXPECT_EQ(qk_GetSN(h, serial), QK_OK) << "and so does its handle";
}

TEST_F(ProgramsDiscovery, BeyondTheRoomDevicesAreCountedNotOpened) {
  start({spec(Model::QK10, 0x10), spec(Model::QK10, 0x11), spec(Model::QK10, 0x12)});
  // Room for one device, while three are plugged in.
  Device list[1];
  int count = 0;
  ASSERT_EQ(qk::programs::refresh(0, list, 1, &count), QK_OK);
  EXPECT_EQ(count, 3);
  int probed = 0;
  // Which of the three gets the one place is left open; the test counts how many were sent
  // something.
  for (int t = 0; t < 3; ++t) probed += seen(*sim, t).empty() ? 0 : 1;
  EXPECT_EQ(probed, 1);
}

// An open entry of the process that the process is not registered on is
// still its own: refresh reports it with its handle, registered again, and
// sends it nothing.
TEST_F(ProgramsDiscovery, AnOpenEntryWithoutTheCallerIsRegisteredAgain) {
  start({spec(Model::QK210, 0x21)});
  const auto self = static_cast<uint32_t>(getpid());
  // The ways to reach an open entry on which the process is not registered. Each function sets up
  // that state and returns the handle; it runs inside the loop, not when the table is built.
  struct Case {
    const char *how;
    std::function<int()> leave_unregistered;
  };
  const Case cases[] = {
      {"RemoveThread",
       [&] {
         const int h = refresh(0)[0].handle;
         RemoveThread(h, self);
         return h;
       }},
      {"QK_Open without qk_OpenToken",
       [&] {
         // qk_FindToken first closes what the case before left open. QK_Open then opens the token
         // without registering the caller.
         int count = 0;
         EXPECT_EQ(qk_FindToken(kPidText, &count), QK_OK);
         int h = -1;
         EXPECT_EQ(QK_Open(0, &h, sim->state(0).pid.data()), QK_OK);
         return h;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    const int h = c.leave_unregistered();
    ASSERT_GE(h, 0);
    // Confirms the starting state; without it the checks below could pass on an entry that was
    // registered all along.
    ASSERT_NE(CheckOpen(h, self), 0);
    clear_frames();
    const Device d = refresh(0)[0];
    EXPECT_EQ(d.info.state, QK_TOKEN_USABLE);
    EXPECT_EQ(d.handle, h) << "the open entry is kept";
    EXPECT_TRUE(seen(*sim, 0).empty());
    EXPECT_EQ(CheckOpen(h, self), 0);
    unsigned char serial[8];
    EXPECT_EQ(qk_GetSN(h, serial), QK_OK);
  }
}

// With every place of the entry's row taken by others, the caller cannot
// join: the token is reported without a handle, and the others keep theirs.
TEST_F(ProgramsDiscovery, AFullRowWithoutTheCallerGivesNoHandle) {
  start({spec(Model::QK210, 0x21)});
  const auto self = static_cast<uint32_t>(getpid());
  const int h = refresh(0)[0].handle;
  ASSERT_GE(h, 0);
  RemoveThread(h, self);
  std::vector<uint32_t> others;
  // Fills the row with made-up process ids until one is refused. The process gave up its own place
  // just before, so the ids must number exactly QK_MAX_PROCESSES.
  for (uint32_t p = self + 1; AddThread(h, p) == QK_OK; ++p) others.push_back(p);
  ASSERT_EQ(others.size(), static_cast<std::size_t>(QK_MAX_PROCESSES));
  clear_frames();
  const Device full = refresh(0)[0];
  EXPECT_EQ(full.handle, -1);
  // The state is shared with tokens that fail to answer; the code tells that the row was full.
  EXPECT_EQ(full.info.state, QK_TOKEN_NO_ANSWER);
  EXPECT_EQ(full.info.code, QK_ERR_TOO_MANY_PROCESSES);
  EXPECT_TRUE(seen(*sim, 0).empty());
  EXPECT_NE(CheckOpen(h, self), 0);
  for (uint32_t p : others) EXPECT_EQ(CheckOpen(h, p), 0);

  // A single free place is enough for the next refresh to register the caller again.
  RemoveThread(h, others.back());
  const Device room = refresh(0)[0];
  EXPECT_EQ(room.handle, h);
  EXPECT_EQ(CheckOpen(h, self), 0);
  EXPECT_EQ(CheckOpen(h, others.front()), 0);
  // Takes out the made-up ids. The last one is already gone, which RemoveThread accepts, and the
  // process's own entry stays for TearDown to close.
  for (uint32_t p : others) RemoveThread(h, p);
}

// The device folder changes exactly when its files do; reading it sends nothing.
TEST_F(ProgramsDiscovery, DeviceFolderTellsChanges) {
  start({spec(Model::QK210, 0x21), spec(Model::QK10, 0x10)});
  const DeviceFolder a = qk::programs::read_device_folder();
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.files, 2u);
  EXPECT_EQ(qk::programs::read_device_folder(), a);
  refresh();
  EXPECT_EQ(qk::programs::read_device_folder(), a) << "using the devices changes nothing";

  sim->unplug(1);
  const DeviceFolder b = qk::programs::read_device_folder();
  EXPECT_EQ(b.files, 1u);
  EXPECT_NE(b, a);
  // The number of files is 2 again, as it was in a, so the comparison has to rest on more than the
  // count.
  sim->plug(1);
  const DeviceFolder c = qk::programs::read_device_folder();
  EXPECT_EQ(c.files, 2u);
  EXPECT_NE(c, a) << "plugged in again: a new device file";
  // Here neither the number of files nor their names change, just the access rights.
  sim->set_read_only(0, true);
  const DeviceFolder d = qk::programs::read_device_folder();
  EXPECT_NE(d, c) << "access rights changed";
  for (int t = 0; t < 2; ++t) sim->clear_frames(t);
  qk::programs::read_device_folder();
  EXPECT_TRUE(seen(*sim, 0).empty() && seen(*sim, 1).empty());
}

TEST_F(ProgramsDiscovery, DeviceFolderWithoutAnyFolder) {
  start({spec(Model::QK10, 0x10)});
  // The expected error can be relied on only where neither of the usual folders exists.
  if (access("/dev/bus/usb", F_OK) == 0 || access("/proc/bus/usb", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a USB device folder";
  }
  const std::string missing = sim->root() + "/no-such-folder";
  setenv("USB_DEVFS_PATH", missing.c_str(), 1);
  const DeviceFolder f = qk::programs::read_device_folder();
  // Puts the simulator's environment back before the checks, so that a failing one cannot leave
  // the wrong path to later tests.
  sim->export_env();
  EXPECT_EQ(f.error, -ENOENT);
  EXPECT_EQ(f.files, 0u);
}

}  // namespace
}  // namespace apitest

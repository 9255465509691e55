// The module's slots as tokens come and go: identifiers that follow the
// serial number (in this process, in pkcs11-tool's and across restarts),
// sessions of one token untouched by another's plug and unplug,
// C_WaitForSlotEvent in both modes and woken by C_Finalize, a thread's
// call that never waits for another thread's probe, and the frames and
// pauses of whole client runs as the simulated tokens saw them.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "p11_rig.h"

namespace p11test {
namespace {

using editor_test::ProgramResult;
using qksim::Model;
using Clock = std::chrono::steady_clock;

constexpr char kQk210Serial[] = "514B001020304008";
constexpr char kQk10Serial[] = "514B001020304009";

// A generous bound for what must not hang: far above what it takes.
constexpr auto kHangBound = std::chrono::seconds(5);

// A real pause: the simulator's interposer makes sleep() instant.
void pause_ms(int ms) { poll(nullptr, 0, ms); }

std::string field(const CK_UTF8CHAR *text, std::size_t size) {
  std::string s(reinterpret_cast<const char *>(text), size);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// Slot identifiers by the serial of their token, as pkcs11-tool -L prints
// them in a process of its own: "Slot 0 (0x...): ..." then "serial num : ...".
std::map<std::string, CK_SLOT_ID> listed_by_pkcs11_tool(const Folder &folder) {
  const ProgramResult r = run(folder, {"pkcs11-tool", "--module", module_path(), "-L"});
  EXPECT_EQ(r.exit_status, 0) << transcript(r);
  std::map<std::string, CK_SLOT_ID> out;
  const std::regex slot_line(R"(^Slot \d+ \(0x([0-9a-f]+)\):)"), serial_line(R"(^\s*serial num\s*: (\S+))");
  std::optional<CK_SLOT_ID> slot;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, slot_line)) slot = std::stoul(m[1].str(), nullptr, 16);
    if (std::regex_search(line, m, serial_line) && slot) out[m[1].str()] = *slot;
  }
  return out;
}

class SlotRig : public ModuleRig {
 protected:
  std::vector<CK_SLOT_ID> slot_list(CK_BBOOL present) {
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_GetSlotList(present, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(p11->C_GetSlotList(present, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
  }

  // The slots with a token, by the token's serial.
  std::map<std::string, CK_SLOT_ID> slots_by_serial() {
    std::map<std::string, CK_SLOT_ID> out;
    for (CK_SLOT_ID slot : slot_list(CK_TRUE)) {
      CK_TOKEN_INFO info{};
      EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
      out[field(info.serialNumber, sizeof info.serialNumber)] = slot;
    }
    return out;
  }

  bool token_present(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(p11->C_GetSlotInfo(slot, &info), CKR_OK);
    return (info.flags & CKF_TOKEN_PRESENT) != 0;
  }

  CK_RV wait_event(CK_FLAGS flags, CK_SLOT_ID &slot) {
    return p11->C_WaitForSlotEvent(flags, &slot, nullptr);
  }

  void clear_frames() {
    for (int t = 0; t < sim->token_count(); ++t) sim->clear_frames(t);
  }
  std::size_t commands_seen() {
    std::size_t n = 0;
    for (int t = 0; t < sim->token_count(); ++t) n += command_count(*sim, t);
    return n;
  }
};

// A QK210 (token 0) and a QK10 (token 1).
class Pkcs11Slots : public SlotRig {
 protected:
  std::vector<qksim::TokenSpec> tokens() const override {
    return {token(Model::QK210, 0x08), token(Model::QK10, 0x09)};
  }
};

// --- slot identifiers ------------------------------------------------------------------

// The same identifier for a token in this process and in pkcs11-tool's,
// after a restart of the module (usable before any slot list), and after
// the other token was pulled out and plugged in again.
TEST_F(Pkcs11Slots, IdsFollowTheSerialAcrossProcessesAndRestarts) {
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  const std::map<std::string, CK_SLOT_ID> ids = slots_by_serial();
  ASSERT_EQ(ids.size(), 2u);
  for (const auto &[serial, id] : ids) EXPECT_LT(id, CK_SLOT_ID{1} << 31) << serial;
  EXPECT_EQ(listed_by_pkcs11_tool(*folder), ids);

  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(p11->C_GetTokenInfo(ids.at(kQk10Serial), &info), CKR_OK) << "before any slot list";
  EXPECT_EQ(field(info.serialNumber, sizeof info.serialNumber), kQk10Serial);
  const CK_SESSION_HANDLE session = open_session(ids.at(kQk210Serial));
  CK_SESSION_INFO session_info{};
  ASSERT_EQ(p11->C_GetSessionInfo(session, &session_info), CKR_OK);
  EXPECT_EQ(session_info.slotID, ids.at(kQk210Serial));

  sim->unplug(0);
  const std::map<std::string, CK_SLOT_ID> qk10_alone = {{kQk10Serial, ids.at(kQk10Serial)}};
  EXPECT_EQ(listed_by_pkcs11_tool(*folder), qk10_alone);
  EXPECT_EQ(slots_by_serial(), qk10_alone);
  EXPECT_EQ(slot_list(CK_FALSE).size(), 2u) << "the QK210's slot stays, without its token";
  EXPECT_FALSE(token_present(ids.at(kQk210Serial)));
  sim->plug(0);
  EXPECT_EQ(slots_by_serial(), ids);
  EXPECT_EQ(listed_by_pkcs11_tool(*folder), ids);
}

// Two serials whose identifiers coincide: alone each gets it; found in one
// discovery, the smaller keeps it in every process; a slot in use is never
// given another identifier when the smaller comes later.
class Pkcs11SlotIdCollision : public SlotRig {
 protected:
  static constexpr char kSmaller[] = "514B00100000281E";
  static constexpr char kLarger[] = "514B001000010352";
  std::vector<qksim::TokenSpec> tokens() const override {
    qksim::TokenSpec smaller = token(Model::QK210), larger = token(Model::QK10);
    smaller.serial = {0x51, 0x4B, 0x00, 0x10, 0x00, 0x00, 0x28, 0x1E};
    larger.serial = {0x51, 0x4B, 0x00, 0x10, 0x00, 0x01, 0x03, 0x52};
    return {smaller, larger};
  }
  std::map<std::string, CK_SLOT_ID> fresh_start() {
    p11->C_Finalize(nullptr);
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    return slots_by_serial();
  }
};

TEST_F(Pkcs11SlotIdCollision, TheSmallerSerialKeepsTheIdentifier) {
  sim->unplug(1);
  const CK_SLOT_ID shared = fresh_start().at(kSmaller);
  sim->unplug(0);
  sim->plug(1);
  ASSERT_EQ(fresh_start().at(kLarger), shared) << "the fixture's serials no longer collide";

  sim->plug(0);
  const std::map<std::string, CK_SLOT_ID> both = fresh_start();
  EXPECT_EQ(both.at(kSmaller), shared);
  EXPECT_NE(both.at(kLarger), shared);
  EXPECT_EQ(listed_by_pkcs11_tool(*folder), both);

  sim->unplug(0);
  const std::map<std::string, CK_SLOT_ID> larger_first = fresh_start();
  EXPECT_EQ(larger_first.at(kLarger), shared);
  sim->plug(0);
  const std::map<std::string, CK_SLOT_ID> later = slots_by_serial();
  EXPECT_EQ(later.at(kLarger), shared) << "a slot in use keeps its identifier";
  EXPECT_NE(later.at(kSmaller), shared);
}

// --- plug and unplug beside an open session --------------------------------------------

// A token plugged in while another's session is open is listed without a
// frame to the open token, and the session goes on signing; pulled out, it
// ends its own sessions only, keeps its slot without the token, and gets
// that slot back when plugged in again.
TEST_F(Pkcs11Slots, PlugAndUnplugLeaveAnotherTokensSessionAlone) {
  sim->unplug(1);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID qk210 = slots_by_serial().at(kQk210Serial);
  const CK_SESSION_HANDLE session = open_session(qk210);
  generate_key(session);
  login(session, CKU_USER, kUserPin);
  const RsaKey key(modulus());
  const auto signs = [&](const std::string &when) {
    Bytes signature;
    const Bytes message = bytes_of("signed " + when);
    ASSERT_EQ(sign(session, CKM_SHA256_RSA_PKCS, message, signature), CKR_OK) << when;
    EXPECT_TRUE(key.verify_sha256(message, signature)) << when;
  };
  signs("before the plug");

  sim->plug(1);
  sim->clear_frames(0);
  const std::map<std::string, CK_SLOT_ID> both = slots_by_serial();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(command_count(*sim, 0), 0u) << "the open token was sent nothing";
  signs("after the plug");
  const CK_SLOT_ID qk10 = both.at(kQk10Serial);
  const CK_SESSION_HANDLE qk10_session = open_session(qk10, false);

  sim->unplug(1);
  EXPECT_EQ(slot_list(CK_TRUE), std::vector<CK_SLOT_ID>{qk210});
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11->C_GetSessionInfo(qk10_session, &info), CKR_DEVICE_REMOVED);
  ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS)) << "still logged in";
  signs("after the other's unplug");
  const std::vector<CK_SLOT_ID> all = slot_list(CK_FALSE);
  EXPECT_EQ(std::count(all.begin(), all.end(), qk10), 1);
  EXPECT_FALSE(token_present(qk10));
  CK_TOKEN_INFO token_info{};
  EXPECT_EQ(p11->C_GetTokenInfo(qk10, &token_info), CKR_TOKEN_NOT_PRESENT);

  sim->plug(1);
  EXPECT_TRUE(token_present(qk10)) << "the same serial gets its slot back";
  EXPECT_EQ(slots_by_serial(), both);
  const CK_SESSION_HANDLE again = open_session(qk10, false);
  EXPECT_EQ(p11->C_GetSessionInfo(again, &info), CKR_OK);
  EXPECT_EQ(p11->C_GetSessionInfo(qk10_session, &info), CKR_DEVICE_REMOVED) << "ended for good";

  // A power cycle between two looks: the token is back in its slot at once,
  // its sessions of before ended (its login went with the power).
  sim->power_cycle(0);
  EXPECT_EQ(slots_by_serial(), both);
  EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_DEVICE_REMOVED);
  EXPECT_EQ(p11->C_GetSessionInfo(again, &info), CKR_OK);
}

// Another thread's call never waits for a discovery's probe: with the
// machine semaphore held, a slot list after a plug waits in its probe,
// and meanwhile C_GetTokenInfo of the other token answers, and so does a
// slot list, with the slots known until the probe is done.
TEST_F(Pkcs11Slots, TokenInfoDoesNotWaitForAnotherThreadsProbe) {
  folder->library_settings("lock_timeout = 20\n");
  sim->unplug(1);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID qk210 = slots_by_serial().at(kQk210Serial);
  sim->plug(1);
  auto held = std::make_unique<HeldSemaphore>();
  ASSERT_TRUE(held->held());
  std::atomic<bool> listed{false};
  auto lister = std::async(std::launch::async, [&] {
    const std::size_t n = slot_list(CK_TRUE).size();
    listed = true;
    return n;
  });
  pause_ms(200);   // the lister is in its probe, waiting for the semaphore
  ASSERT_FALSE(listed);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11->C_GetTokenInfo(qk210, &info), CKR_OK);
  EXPECT_FALSE(listed) << "C_GetTokenInfo waited for the other thread's discovery";
  EXPECT_EQ(slot_list(CK_TRUE), std::vector<CK_SLOT_ID>{qk210});
  EXPECT_FALSE(listed) << "the slot list waited for the other thread's discovery";
  held.reset();
  EXPECT_EQ(lister.get(), 2u);
}

// A discovery that cannot have the machine semaphore for a probe keeps the
// slots it had, never "no tokens"; a token it found gone meanwhile answers
// CKR_DEVICE_REMOVED; once the semaphore is free the next look enters
// what changed.
TEST_F(Pkcs11Slots, ADiscoveryThatCannotRunKeepsTheSlots) {
  folder->library_settings("lock_timeout = 1\n");
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  const std::map<std::string, CK_SLOT_ID> both = slots_by_serial();
  ASSERT_EQ(both.size(), 2u);
  const CK_SESSION_HANDLE qk10_session = open_session(both.at(kQk10Serial), false);
  {
    const HeldSemaphore held;
    ASSERT_TRUE(held.held());
    sim->unplug(1);
    sim->power_cycle(0);   // a new device file: it needs a probe
    EXPECT_EQ(slot_list(CK_TRUE).size(), 2u) << "the slots of the last discovery";
    CK_BYTE random[16];
    EXPECT_EQ(p11->C_GenerateRandom(qk10_session, random, sizeof random), CKR_DEVICE_REMOVED);
  }
  EXPECT_EQ(slots_by_serial(), (std::map<std::string, CK_SLOT_ID>{{kQk210Serial, both.at(kQk210Serial)}}));
}

// --- C_WaitForSlotEvent ------------------------------------------------------------------

// Without blocking: each slot whose token came or went since the last call,
// once; the tokens found at the first discovery are no event.
TEST_F(Pkcs11Slots, EventsWithoutBlocking) {
  sim->unplug(1);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(wait_event(CKF_DONT_BLOCK, slot), CKR_NO_EVENT);
  sim->plug(1);
  ASSERT_EQ(wait_event(CKF_DONT_BLOCK, slot), CKR_OK);
  const CK_SLOT_ID qk10 = slot;
  EXPECT_EQ(slots_by_serial().at(kQk10Serial), qk10);
  EXPECT_EQ(wait_event(CKF_DONT_BLOCK, slot), CKR_NO_EVENT);

  sim->unplug(1);
  EXPECT_EQ(slot_list(CK_TRUE).size(), 1u) << "a change seen by another call is still an event";
  ASSERT_EQ(wait_event(CKF_DONT_BLOCK, slot), CKR_OK);
  EXPECT_EQ(slot, qk10);
  EXPECT_EQ(wait_event(CKF_DONT_BLOCK, slot), CKR_NO_EVENT);

  sim->plug(1);
  sim->power_cycle(0);
  std::set<CK_SLOT_ID> events;
  while (wait_event(CKF_DONT_BLOCK, slot) == CKR_OK) ASSERT_TRUE(events.insert(slot).second);
  EXPECT_EQ(events, (std::set<CK_SLOT_ID>{qk10, slots_by_serial().at(kQk210Serial)}));

  EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &slot), CKR_ARGUMENTS_BAD);
}

// Blocking: the wait sends nothing while nothing changes, and returns the
// slot when its token comes or goes.
TEST_F(Pkcs11Slots, BlockingWaitSleepsUntilAPlugOrUnplug) {
  sim->unplug(1);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slot_list(CK_TRUE).size(), 1u);
  std::vector<CK_SLOT_ID> events;
  for (const bool plug : {true, false}) {
    clear_frames();
    auto waiter = std::async(std::launch::async, [&] {
      CK_SLOT_ID slot = 0;
      const CK_RV rv = wait_event(0, slot);
      return std::make_pair(rv, slot);
    });
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(commands_seen(), 0u) << "frames while waiting";
    if (plug) {
      sim->plug(1);
    } else {
      sim->unplug(1);
    }
    ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready) << "plug " << plug;
    const auto [rv, slot] = waiter.get();
    EXPECT_EQ(rv, CKR_OK);
    events.push_back(slot);
    if (plug) {
      EXPECT_EQ(slots_by_serial().at(kQk10Serial), slot);
    }
    EXPECT_EQ(command_count(*sim, 0), 0u) << "the QK210 saw nothing";
  }
  EXPECT_EQ(events[0], events[1]);
}

// C_Finalize in another thread ends a blocked wait at once with
// CKR_CRYPTOKI_NOT_INITIALIZED, and does not wait for it (browsers wait in
// one thread and finalize from another on their way out).
TEST_F(Pkcs11Slots, FinalizeWakesABlockedWait) {
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slot_list(CK_TRUE).size(), 2u);
  auto waiter = std::async(std::launch::async, [&] {
    CK_SLOT_ID slot = 0;
    const CK_RV rv = wait_event(0, slot);
    return std::make_pair(rv, Clock::now());
  });
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  EXPECT_LT(Clock::now() - start, kHangBound) << "C_Finalize waited for the wait";
  ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready) << "the wait was not woken";
  const auto [rv, woken] = waiter.get();
  EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_LT(woken - start, kHangBound);
  // A new initialisation waits again, and is woken again.
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  auto second = std::async(std::launch::async, [&] {
    CK_SLOT_ID slot = 0;
    return wait_event(0, slot);
  });
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(second.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(second.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// A child made by fork() that did not initialise the module gets
// CKR_CRYPTOKI_NOT_INITIALIZED in both modes, also while the parent waits.
TEST_F(Pkcs11Slots, ForkedChildIsNotInitialized) {
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slot_list(CK_TRUE).size(), 2u);
  auto waiter = std::async(std::launch::async, [&] {
    CK_SLOT_ID slot = 0;
    return wait_event(0, slot);
  });
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);   // a hang ends the child by SIGALRM
    CK_SLOT_ID slot = 0;
    const bool ok = p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED &&
                    p11->C_WaitForSlotEvent(0, &slot, nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED;
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the parent's wait went on";
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// pkcs11-tool --test-hotplug waits in C_WaitForSlotEvent (after its slot
// lists) and names the slot of the token plugged in meanwhile.
TEST_F(Pkcs11Slots, PkcsToolSeesThePlugWhileWaiting) {
  sim->unplug(1);
  clear_frames();
  // "x" ends the test with C_GetSlotList; the empty line starts the wait.
  auto client = std::async(std::launch::async, [&] {
    return run(*folder, {"pkcs11-tool", "--module", module_path(), "--test-hotplug"}, "x\n\n");
  });
  // Once it has probed the QK210, a plug is a change of its discovery.
  const Clock::time_point deadline = Clock::now() + kHangBound;
  while (command_count(*sim, 0) < 4 && Clock::now() < deadline) pause_ms(10);
  ASSERT_EQ(command_count(*sim, 0), 4u) << "the client's discovery";
  pause_ms(100);
  sim->plug(1);
  const ProgramResult r = client.get();
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(event on slot 0x([0-9a-f]+))"))) << r.out;
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), slots_by_serial().at(kQk10Serial));
}

// --- whole client runs -------------------------------------------------------------------

// A command as a token saw it: its code, and whether it came wrapped.
using Seen = std::pair<uint8_t, bool>;

std::vector<Seen> seen(const qksim::Simulator &sim, int t) {
  std::vector<Seen> out;
  for (const auto &f : sim.frames(t)) {
    if (f.command) out.emplace_back(f.clear[0], f.wrapped);
  }
  return out;
}

// The discovery's probe of a QK210: the session key exchange, then the PID,
// serial and version queries under it.
const std::vector<Seen> kQk210Probe = {{0xA0, false}, {0x46, true}, {0x43, true}, {0xA1, true}};

class Pkcs11SlotClients : public SlotRig {};

// No client run pauses, and each probes the token once: pkcs11-tool -L
// sends nothing but the probe; the others send no probe command again.
TEST_F(Pkcs11SlotClients, ClientRunsMakeNoPauseAndProbeOnce) {
  const ProgramResult keygen =
      run(*folder, {"pkcs11-tool", "--module", module_path(), "--login", "--login-type", "so",
                    "--so-pin", kSoPin, "--keypairgen", "--key-type", "rsa:1024", "--label", "k"});
  ASSERT_EQ(keygen.exit_status, 0) << transcript(keygen);
  folder->write("message", "signed by pkcs11-tool");
  struct Case {
    const char *what;
    std::vector<std::string> argv;
    bool probe_only;
  };
  const std::string m = module_path();
  const Case cases[] = {
      {"pkcs11-tool -L", {"pkcs11-tool", "--module", m, "-L"}, true},
      {"pkcs11-tool --sign",
       {"pkcs11-tool", "--module", m, "--login", "--pin", kUserPin, "--sign", "-m", "SHA256-RSA-PKCS",
        "--input-file", "message", "--output-file", "signature"},
       false},
      {"ssh-keygen -D", {"ssh-keygen", "-D", m}, false},
  };
  for (const Case &c : cases) {
    sim->clear_frames(0);
    sim->reset_instance_pauses();
    const ProgramResult r = run(*folder, c.argv);
    ASSERT_EQ(r.exit_status, 0) << c.what << ": " << transcript(r);
    const qksim::PauseCounts pauses = sim->instance_pauses();
    EXPECT_EQ(pauses.sleeps + pauses.usleeps + pauses.long_pauses, 0u) << c.what;
    const std::vector<Seen> frames = seen(*sim, 0);
    ASSERT_GE(frames.size(), kQk210Probe.size()) << c.what;
    EXPECT_TRUE(std::equal(kQk210Probe.begin(), kQk210Probe.end(), frames.begin())) << c.what;
    if (c.probe_only) {
      EXPECT_EQ(frames, kQk210Probe) << c.what;
    }
    for (std::size_t i = kQk210Probe.size(); i < frames.size(); ++i) {
      for (const Seen &probe : kQk210Probe) {
        EXPECT_NE(frames[i].first, probe.first) << c.what << ": frame " << i << " probes again";
      }
    }
  }
}

}  // namespace
}  // namespace p11test

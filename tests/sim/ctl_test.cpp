// qksim-ctl against a running simulator: every action does what it says at
// the USB boundary, list and state tell the tokens without their secrets,
// the frame log leaves PINs and keys out, and bad usage exits 2.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

// Secrets of the tokens, none of which may appear in qksim-ctl's output.
const std::array<uint8_t, 8> kSecretSoPin = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
const std::array<uint8_t, 8> kSecretUserPin = {0x5A, 0x6B, 0x7C, 0x8D, 0x9E, 0xAF, 0xB0, 0xC1};

// Both tokens of two_models() get the same two PINs, so one pair of byte patterns serves to search
// the output about either token. Logins in these tests must therefore use kSecretSoPin and
// kSecretUserPin.
std::vector<qksim::TokenSpec> secret_tokens() {
  std::vector<qksim::TokenSpec> t = two_models();
  for (qksim::TokenSpec &s : t) s.so_pin = kSecretSoPin, s.user_pin = kSecretUserPin;
  return t;
}

// Writes n bytes as lower-case hex with sep between them, not before the first or after the last:
// {0x5A, 0x6B} gives "5a6b" with an empty sep and "5a 6b" with a space. A search for the result is
// case-sensitive.
std::string spaced_hex(const uint8_t *p, size_t n, const char *sep) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += (i ? sep : "") + std::string(buf);
  }
  return s;
}

// status is the exit status, or -1 when the program could not be started or did not exit normally;
// no test expects -1.
struct CtlRun {
  int status;
  std::string out;  // stdout and stderr
};

// The fixture holds two ways to the same simulator: ctl_ is run as a separate process to change or
// report something, while dev_ and sim_ show the effect on the bus and in the token's state. dev_
// is opened on the QK10, which takes its frames in the clear.
class Ctl : public SimTest {
 protected:
  Ctl() : SimTest(secret_tokens()) {}
  // The null check must come before the assignment, because a std::string cannot be built from a
  // null pointer.
  void SetUp() override {
    const char *ctl = std::getenv("QKSIM_CTL");
    ASSERT_TRUE(ctl) << "QKSIM_CTL names qksim-ctl";
    ctl_ = ctl;
    dev_ = open(kQK10);
    ASSERT_TRUE(dev_);
  }
  // Runs one shell command line. env goes in front of the program, so it can be a prefix such as
  // "env -u QKSIM_SOCKET"; args is not quoted here, so an argument with special characters must
  // bring its own quotes.
  CtlRun ctl(const std::string &args, const std::string &env = "") {
    std::string cmd = env + " '" + ctl_ + "' " + args + " 2>&1";
    CtlRun r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // The output is read to its end before pclose waits for the program; closing earlier could cut
    // a long output off.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  void ok(const std::string &args) {
    CtlRun r = ctl(args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
  }
  // The status of a PID query on the QK10, or the failing transfer's result.
  int pid_query() {
    Frame a{};
    int rc = dev_->exchange(command(0x46), a);
    // A status byte is 0 to 255 and a failed transfer is negative, so one int tells both apart:
    // 0xF4 comes back as 244, a timeout as -ETIMEDOUT. A short count such as 5 would look like a
    // status, so the short transfers are checked on dev_ directly.
    return rc == 64 ? a[0] : rc;
  }
  // Looks for each PIN in both forms, run together and separated by spaces, and for the QK210's
  // session key run together.
  void expect_no_secret(const std::string &out) {
    for (const auto *pin : {&kSecretSoPin, &kSecretUserPin})
      for (const char *sep : {"", " "})
        EXPECT_EQ(out.find(spaced_hex(pin->data(), pin->size(), sep)), std::string::npos) << out;
    // The key is read at the time of this call, so the check only means something if the key has
    // not changed since the output was made.
    auto key = sim_.state(kQK210).session_key;
    EXPECT_EQ(out.find(spaced_hex(key.data(), key.size(), "")), std::string::npos) << out;
  }
  std::string ctl_;
  std::unique_ptr<rawusb::Device> dev_;
};

TEST_F(Ctl, ActionsShowInTheTokensState) {
  struct Case {
    const char *args;
    std::function<bool(const qksim::TokenState &)> holds;
  };
  // The order matters, as the cases share one token: "plug 1" can only show an effect after
  // "unplug 1", and "read-only 1 off" after "read-only 1 on".
  const Case cases[] = {
      {"unplug 1", [](const qksim::TokenState &s) { return !s.plugged; }},
      {"plug 1", [](const qksim::TokenState &s) { return s.plugged; }},
      {"read-only 1 on", [](const qksim::TokenState &s) { return s.read_only; }},
      {"read-only 1 off", [](const qksim::TokenState &s) { return !s.read_only; }},
  };
  for (const Case &c : cases) {
    ok(c.args);
    EXPECT_TRUE(c.holds(sim_.state(kQK10))) << c.args;
  }
}

TEST_F(Ctl, FaultsReachTheTransfers) {
  // The first matching query passes (skip 1), the next two are forced (times 2) and the fourth is
  // normal again, which gives the four statuses below.
  ok("force-status 1 pid access-denied --skip 1 --times 2");
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(pid_query());
  EXPECT_EQ(seen, (std::vector<int>{kOk, 0xF4, 0xF4, kOk}));
  ok("force-status 1 0x46 0xF6 --always");
  EXPECT_EQ(pid_query(), 0xF6);
  EXPECT_EQ(pid_query(), 0xF6);
  // A status forced with --always does not wear off; without this cancel the following checks
  // would still meet 0xF6.
  ok("force-status 1 pid ok --times 0");
  EXPECT_EQ(pid_query(), kOk);

  ok("fail-get 1 1 ETIMEDOUT");
  EXPECT_EQ(pid_query(), -ETIMEDOUT);
  ok("fail-set 1 1 71");  // EPROTO by number
  EXPECT_EQ(pid_query(), -EPROTO);
  Frame a;
  ok("short-get 1 5");
  EXPECT_EQ(dev_->exchange(command(0x46), a), 5);
  ok("short-set 1 10");
  // Only the command transfer is made here: a short one delivers no command, so there would be no
  // new answer to fetch.
  EXPECT_EQ(dev_->set_report(command(0x46)), 10);
  ok("delay 1 20");
  EXPECT_EQ(pid_query(), kOk);
  ok("delay 1 0");

  // This comes last because it removes the token: one exchange is completed, the next ends with
  // -ENODEV, and dev_ is of no use afterwards.
  ok("unplug 1 --after 1");
  EXPECT_EQ(pid_query(), kOk);
  EXPECT_EQ(pid_query(), -ENODEV);
  EXPECT_FALSE(sim_.state(kQK10).plugged);
}

// Each fault knob, set and cancelled again, leaves the next exchange as it
// was: the ways to cancel that the help text and the manual give.
TEST_F(Ctl, EveryFaultKnobCanBeCancelled) {
  struct Case {
    const char *set, *cancel;
  };
  // The faults are set for more than one transfer, or for the very next command, so a cancel that
  // did nothing would still find them armed at the query that follows.
  const Case cases[] = {
      {"fail-get 1 3", "fail-get 1 0"},
      {"fail-set 1 3 EPROTO", "fail-set 1 0"},
      {"short-get 1 5 3", "short-get 1 5 0"},
      {"short-set 1 5 3", "short-set 1 5 0"},
      {"force-status 1 pid invalid --always", "force-status 1 pid ok --times 0"},
      {"delay 1 20000", "delay 1 0"},
      {"unplug 1 --after 0", "unplug 1 --cancel"},
  };
  for (const Case &c : cases) {
    ok(c.set);
    ok(c.cancel);
    EXPECT_EQ(pid_query(), kOk) << c.set << "; " << c.cancel;
  }
  // The armed unplug was cancelled before it fired, so the token must still be there.
  EXPECT_TRUE(sim_.state(kQK10).plugged);
  ok("read-only 1 on");
  ok("read-only 1 off");
  // dev_ was opened before read-only was switched, so a new handle is opened to show that opening
  // works again too.
  auto again = open(kQK10);
  ASSERT_TRUE(again);
  EXPECT_EQ(clear(*again, command(0x46))[0], kOk);
}

TEST_F(Ctl, PowerCycleAndSessionKeys) {
  ASSERT_EQ(clear(*dev_, command(0x41, {1}, {kSecretSoPin.begin(), kSecretSoPin.end()}))[0], kOk);
  ok("power-cycle 1");
  // The login made above is gone after the power cycle. So is the device behind dev_, which is why
  // the rest of the test goes through a handle on the QK210.
  EXPECT_FALSE(sim_.state(kQK10).so_verified);
  auto dev210 = open(kQK210);
  ASSERT_TRUE(dev210);
  rawusb::Key16 first = session_key(*dev210);
  // Without the knob, repeated session requests return the same key; only that makes the different
  // key after "renew-session-key" a result of the action.
  EXPECT_EQ(session_key(*dev210), first);
  ok("renew-session-key 0 on");
  EXPECT_NE(session_key(*dev210), first);
}

TEST_F(Ctl, ListAndStateTellTheTokensWithoutSecrets) {
  // A wrong user PIN, eight zero bytes, is refused with 0xF2 and costs one attempt. That is the
  // source of 14/15 in the list and of user_attempts_left=14 in the state.
  ASSERT_EQ(clear(*dev_, command(0x41, {0}, std::vector<uint8_t>(8, 0)))[0], 0xF2);
  ok("read-only 0 on");
  CtlRun list = ctl("list");
  EXPECT_EQ(list.status, 0);
  // The spacing is part of the expectation. The device numbers 002 and 003 hold because neither
  // token is replugged in this test; a replugged one would get a new number.
  EXPECT_NE(list.out.find("0  QK210  pid 210a0b0c  serial 0102030405060708  001/002  plugged    read-only"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("1  QK10   pid 100a0b0c"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("user PIN 14/15  SO PIN 15/15  logged in: none"), std::string::npos) << list.out;
  expect_no_secret(list.out);

  CtlRun state = ctl("state 1");
  EXPECT_EQ(state.status, 0);
  // Each text ends in a newline so that the whole value is compared: "user_attempts_left=14" alone
  // would also match 140.
  for (const char *line : {"model=QK10\n", "device=001/003\n", "plugged=yes\n", "read_only=no\n",
                           "user_attempts_left=14\n", "so_logged_in=no\n", "modulus=no\n", "violations=0\n"})
    EXPECT_NE(state.out.find(line), std::string::npos) << line << state.out;
  expect_no_secret(state.out);
}

TEST_F(Ctl, FrameLogLeavesPinsAndKeysOut) {
  ASSERT_EQ(clear(*dev_, command(0x41, {1}, {kSecretSoPin.begin(), kSecretSoPin.end()}))[0], kOk);
  // The repeated byte makes the key easy to find: any two neighbouring bytes of it would show up
  // as "77 77" in the spaced dump.
  clear(*dev_, command(0x3E, {2, 1}, std::vector<uint8_t>(16, 0x77)));  // a 3DES key
  clear(*dev_, command(0x46));
  auto dev210 = open(kQK210);
  ASSERT_TRUE(dev210);
  rawusb::Key16 key = session_key(*dev210);
  wrapped(*dev210, key, command(0x41, {0}, {kSecretUserPin.begin(), kSecretUserPin.end()}));

  CtlRun frames = ctl("frames 1");
  EXPECT_EQ(frames.status, 0);
  // The four header bytes are shown and the other 60 of the 64 are withheld. The answer checked
  // further down shows eight bytes and sums up 56 zeros, again 64.
  EXPECT_NE(frames.out.find("command clear   verify           41 01 00 00 [60 bytes not shown: PIN or key]"),
            std::string::npos)
      << frames.out;
  EXPECT_NE(frames.out.find("command clear   set-key          3e 02 01 00 [60 bytes not shown"), std::string::npos);
  EXPECT_NE(frames.out.find("answer  clear   ok               8c 00 00 00 10 0a 0b 0c +56 zero bytes"),
            std::string::npos)
      << frames.out;
  EXPECT_EQ(frames.out.find("77 77"), std::string::npos) << "the 3DES key";
  expect_no_secret(frames.out);

  // The user PIN was sent inside a wrapped frame, so both views are searched: the plain log, which
  // could show the unwrapped command, and the one with --wire.
  for (const char *args : {"frames 0", "frames 0 --wire"}) {
    CtlRun f = ctl(args);
    EXPECT_NE(f.out.find("command wrapped verify           41"), std::string::npos) << f.out;
    expect_no_secret(f.out);
  }
  ok("clear-frames 1");
  EXPECT_TRUE(sim_.frames(kQK10).empty());
}

TEST_F(Ctl, PausesOfTheInstanceAndTheirReset) {
  // Pauses counted earlier would add to the figures below, which are compared exactly.
  sim_.reset_instance_pauses();
  sleep(1);
  usleep(2500);
  // Only sleep(1) is a long pause; the 2500 microseconds are counted as a usleep but lie far below
  // a second.
  const char *const counted = "sleeps=1\nsleep_seconds=1\nusleeps=1\nusleep_micros=2500\nlong_pauses=1\n";
  // Reading twice gives the same text, as the plain action clears nothing and --reset prints the
  // counts it is about to clear. Only the third call shows zeros.
  EXPECT_EQ(ctl("pauses").out, counted);
  EXPECT_EQ(ctl("pauses --reset").out, counted);
  EXPECT_EQ(ctl("pauses").out, "sleeps=0\nsleep_seconds=0\nusleeps=0\nusleep_micros=0\nlong_pauses=0\n");
}

TEST_F(Ctl, UsageAndRefusals) {
  struct Case {
    const char *args, *env;
    int status;
    const char *message;
  };
  // Each message is a fragment looked up in the combined output, so it may stand on either stream.
  // The simulator has tokens 0 and 1 only, so "state 7" is well-formed and still refused.
  const Case cases[] = {
      {"--help", "", 0, "usage: qksim-ctl [--socket PATH] ACTION"},
      {"help", "", 0, "force-status T COMMAND STATUS"},
      {"--version", "", 0, "qksim-ctl " QKSIM_VERSION "\n"},
      {"", "", 2, "qksim-ctl: no action given"},
      {"jump 0", "", 2, "unknown action \"jump\""},
      {"unplug", "", 2, "unplug: missing token number (usage: qksim-ctl unplug T [--after N | --cancel])"},
      {"unplug 0 --after 1 --cancel", "", 2, "--after and --cancel exclude each other"},
      {"unplug one", "", 2, "the token number must be a number from 0 to 999999, not \"one\""},
      {"unplug 0 1", "", 2, "unexpected argument \"1\""},
      {"unplug 0 --after", "", 2, "--after needs a value"},
      {"read-only 0 maybe", "", 2, "expected on or off, not \"maybe\""},
      {"force-status 0 fly ok", "", 2, "unknown command \"fly\""},
      {"force-status 0 pid great", "", 2, "unknown status \"great\""},
      {"force-status 0 pid ok --always --times 2", "", 2, "--always and --times exclude each other"},
      {"fail-get 0 1 EWHAT", "", 2, "unknown error \"EWHAT\""},
      {"delay 0 -5", "", 2, "the delay must be a number"},
      {"pauses 0", "", 2, "unexpected argument \"0\""},
      {"state 7", "", 2, "the simulator has no token 7"},
      {"list", "env -u QKSIM_SOCKET", 2, "QKSIM_SOCKET is not set"},
      {"--socket /nonexistent/qksimd.sock list", "", 2, "/nonexistent/qksimd.sock"},
  };
  for (const Case &c : cases) {
    CtlRun r = ctl(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << ": " << r.out;
  }
  // With the variable removed, only --socket can lead to the simulator, so success shows that the
  // option is enough by itself.
  CtlRun by_socket = ctl("--socket '" + sim_.socket_path() + "' state 0", "env -u QKSIM_SOCKET");
  EXPECT_EQ(by_socket.status, 0) << by_socket.out;
}

}  // namespace
}  // namespace simtest

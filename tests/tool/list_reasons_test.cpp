// qktool list against a simulated device for each reason that keeps a
// device from being used, and the explanation when no token is found.

#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_rig.h"

namespace tooltest {
namespace {

using qksim::Model;

constexpr std::array<uint8_t, 4> kPid{0x0A, 0x0B, 0x0C, 0x0D};
constexpr std::array<uint8_t, 16> kOtherKey{9, 9, 9, 9, 9, 9, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1};

std::vector<qksim::TokenSpec> devices() {
  qksim::TokenSpec wrong_key = token(Model::QK210, kPid, {3, 3, 3, 3, 3, 3, 3, 3});
  wrong_key.transport_key = kOtherKey;
  qksim::TokenSpec read_only = token(Model::QK210, kPid, {4, 4, 4, 4, 4, 4, 4, 4});
  read_only.read_only = true;
  qksim::TokenSpec no_string = token(Model::QK10, kPid, {5, 5, 5, 5, 5, 5, 5, 5});
  no_string.product_string = false;
  return {token(Model::QK210, kPid, {1, 1, 1, 1, 1, 1, 1, 1}),
          token(Model::QK10, {0x10, 0x20, 0x30, 0x40}, {2, 2, 2, 2, 2, 2, 2, 2}, 0x0101),
          wrong_key,
          read_only,
          no_string,
          token(Model::QK10, kPid, {6, 6, 6, 6, 6, 6, 6, 6}),
          token(Model::QK10, kPid, {7, 7, 7, 7, 7, 7, 7, 7}, 0x0107)};
}

// The lines of a table, header first, the rest sorted (the bus walk's order
// is the file system's).
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (out.size() > 1) std::sort(out.begin() + 1, out.end());
  return out;
}

// The devices of the fixture that cannot be used, as the messages list
// them, and what the messages say to do about them (CONF: the path of the
// library's settings), each sorted.
const std::vector<std::string> kUnusableDevices = {
    "  001/004 QK210: the token cannot decode our frames: the transport key differs from the token's or the key "
    "exchange failed",
    "  001/005 unknown: no access to the device file (EPERM)",
    "  001/006 unknown: no product string: not taken for a token",
    "  001/007 unknown: no answer (EIO)",
    "  001/008 QK10: the token refused the PID query: Err: have not set PID!",
};
const std::vector<std::string> kWhatToDo = {
    "qktool: a token without a PID cannot be chosen by --pid; its issuer must set one",
    "qktool: give this user write access to the device file: install the udev rule 70-qktoken.rules (see "
    "qktool(1)), then plug the token in again",
    "qktool: plug the token in again",
    "qktool: the transport_key in CONF must be the one the token holds",
};

std::vector<std::string> with_settings_path(std::vector<std::string> text, const ToolRig &rig) {
  for (std::string &line : text) {
    if (const auto at = line.find("CONF"); at != std::string::npos) line.replace(at, 4, rig.library_conf);
  }
  return text;
}

class ListReasons : public ::testing::Test {
 protected:
  ListReasons() : rig(devices()) {
    rig.sim().fail_set_report(5, 2, EIO);    // takes no command at all
    rig.sim().force_status(6, 0x46, 0xF3);   // a QK10 without a PID
  }
  ToolRig rig;
};

TEST_F(ListReasons, NamesEachReason) {
  const ProgramResult r = rig.qktool({"list"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> want = {
      "DEVICE   MODEL    PID       SERIAL            VERSION  STATE",
      "001/002  QK210    0a0b0c0d  0101010101010101  0210     usable",
      "001/003  QK10     10203040  0202020202020202  0101     usable",
      "001/004  QK210    -         -                 -        the token cannot decode our frames: the transport key "
      "differs from the token's or the key exchange failed",
      "001/005  unknown  -         -                 -        no access to the device file (EPERM)",
      "001/006  unknown  -         -                 -        no product string: not taken for a token",
      "001/007  unknown  -         -                 -        no answer (EIO)",
      "001/008  QK10     -         0707070707070707  0107     the token refused the PID query: Err: have not set "
      "PID!",
  };
  EXPECT_EQ(lines(r.out), want);
}

TEST_F(ListReasons, TellsWhyTheSettingsGiveNoTransportKey) {
  // The file the library read is named, and what is wrong with it.
  const std::string lib = rig.dir() + "/lib.conf";
  struct Case {
    const char *settings;  // nullptr: no settings file
    mode_t mode;
    std::string why;
  } cases[] = {
      {nullptr, 0, "(no settings file " + rig.dir() + "/missing.conf)"},
      {"default_user_pin = 3333333333333333\n", 0600, "(" + lib + " sets none)"},
      {"transport_key = 00\n", 0600,
       "(refused: " + lib + ":1:17: 'transport_key' must be 32 hexadecimal digits)"},
      {"transport_key = 6a17c29e305bf4810da63f72e8159c44\n", 0666,
       "(refused: " + lib + ": writable by group or others (mode 0666); make it writable by its owner only "
       "(chmod go-w " + lib + "))"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    rig.library_conf = c.settings ? rig.write_file("lib.conf", c.settings, c.mode) : rig.dir() + "/missing.conf";
    const ProgramResult r = rig.qktool({"list"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string line = "001/002  QK210    -         -                 -        a QK210, but the library "
                             "settings hold no transport key " + c.why;
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("001/003  QK10     10203040"), std::string::npos) << "a QK10 needs no key";
  }
}

// A failed choice names every device and why it did not answer to the PID.
TEST_F(ListReasons, ExplainNoTokenFound) {
  // Faults that outlast the fixture's: the probe may try more than once.
  rig.sim().fail_set_report(5, 4, EIO);
  rig.sim().force_status(6, 0x46, 0xF3, 0, -1);
  const ProgramResult r = rig.qktool({"serial", "--pid", "99999999"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> want = {"qktool: no token with PID 99999999 found; the devices seen:",
                                   "  001/002 QK210: usable, PID 0a0b0c0d", "  001/003 QK10: usable, PID 10203040"};
  want.insert(want.end(), kUnusableDevices.begin(), kUnusableDevices.end());
  want.insert(want.end(), kWhatToDo.begin(), kWhatToDo.end());
  EXPECT_EQ(lines(r.err), with_settings_path(want, rig));
}

// The lines that follow the tokens found when the one chosen is not among
// them: the devices that could not be asked, then what to do, sorted.
std::vector<std::string> with_unusable(std::vector<std::string> head) {
  head.insert(head.end(), kUnusableDevices.begin(), kUnusableDevices.end());
  head.push_back("devices that could not be asked:");
  head.insert(head.end(), kWhatToDo.begin(), kWhatToDo.end());
  return head;
}

// A token chosen by --serial or --token that is not among those found: the
// message gives the selected token's own reason where its serial is known,
// else every device that could not be asked and why, with what to do.
TEST(ChosenTokenReasons, NameTheCauseAndTheNextStep) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> err;  // first line, then the rest sorted
  } cases[] = {
      {{"info", "--pid", "0a0b0c0d", "--serial", "0404040404040404"},  // the read-only one
       with_unusable({"qktool: no token with serial 0404040404040404 among the 1 with PID 0a0b0c0d:",
                      "  --token 1  serial 0101010101010101"})},
      {{"info", "--pid", "0a0b0c0d", "--serial", "0707070707070707"},
       {"qktool: the token with serial 0707070707070707 (001/008) cannot be used: the token refused the PID query: "
        "Err: have not set PID!",
        "qktool: a token without a PID cannot be chosen by --pid; its issuer must set one"}},
      {{"info", "--pid", "0a0b0c0d", "--serial", "0202020202020202"},
       {"qktool: the token with serial 0202020202020202 (001/003) has PID 10203040, not 0a0b0c0d",
        "qktool: choose it with --pid 10203040"}},
      {{"info", "--pid", "0a0b0c0d", "--token", "2"},
       with_unusable({"qktool: there is no token 2: 1 found with PID 0a0b0c0d:", "  --token 1  serial 0101010101010101"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    ToolRig rig(devices());
    // Every probe of these two fails, however many are made.
    rig.sim().fail_set_report(5, 100, EIO);
    rig.sim().force_status(6, 0x46, 0xF3, 0, -1);
    const ProgramResult r = rig.qktool(c.args);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), with_settings_path(c.err, rig));
  }
}

TEST(ListNothing, NoDeviceAtAll) {
  ToolRig rig({});
  ProgramResult r = rig.qktool({"list"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("qktool: no device with the tokens' USB identifiers ", 0), 0u) << r.err;
  r = rig.qktool({"list", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  r = rig.qktool({"info", "--pid", "0a0b0c0d"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err.rfind("qktool: no token found: no USB device with the tokens' identifiers ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace tooltest

// qk_ListTokens against a set of simulated devices, one for each thing that
// can keep a device from being used, and what the listing leaves behind.

#include <errno.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

using qksim::Model;

// Runs qk_ListTokens over simulated devices and checks both the entries it returns and its effect
// on tokens already open. The main test builds seven devices, most with a different obstacle, and
// matches each entry by its device name to a row of expected state, code and available fields. It
// then reads the recorded frames to see how far the probe went with each kind. The remaining tests
// cover lost registrations, a short or missing output array, refused arguments and an empty bus.
// start() has to run before a test's first library call, since it writes the settings.
constexpr std::array<uint8_t, 4> kOtherPid{0x10, 0x20, 0x30, 0x40};
// Any value that differs from the key in the settings will do; the token then cannot decode the
// library's frames.
constexpr std::array<uint8_t, 16> kWrongTransportKey{1, 2, 3, 4, 5, 6, 7, 8,
                                                     9, 10, 11, 12, 13, 14, 15, 16};

// The serial is one repeated byte, so checking its first byte is enough to tell which device an
// entry came from.
qksim::TokenSpec device(Model model, std::array<uint8_t, 4> pid, uint8_t serial_byte,
                        uint16_t version) {
  qksim::TokenSpec desc = token_spec(model);
  desc.pid = pid;
  desc.serial.fill(serial_byte);
  desc.version = version;
  return desc;
}

// libusb names token t's device file by its device number, from 002 on.
std::string device_name(int t) {
  // Token 0 becomes "002". The padding assumes at most three digits, because 3 - number.size() is
  // unsigned and would wrap for longer ones.
  const std::string number = std::to_string(t + 2);
  return std::string(3 - number.size(), '0') + number;
}

// The device number alone is the key, which works while the tokens share one bus. Two entries with
// the same number would merge, and the size check in the caller would show it.
std::map<std::string, qk_token_info> by_device(const std::vector<qk_token_info> &list) {
  std::map<std::string, qk_token_info> out;
  for (const auto &info : list) out[info.device] = info;
  return out;
}

// Collects the command codes sent to token t and reports whether those after the first were
// wrapped. The first is exempt because 0xA0 goes in the clear; with no command, or just one, the
// flag stays true.
std::vector<uint8_t> command_codes(const qksim::Simulator &sim, int t, bool *all_wrapped_after_a0) {
  std::vector<uint8_t> codes;
  *all_wrapped_after_a0 = true;
  for (const auto &f : sim.frames(t)) {
    if (!f.command) continue;
    codes.push_back(f.clear[0]);
    if (codes.size() > 1 && !f.wrapped) *all_wrapped_after_a0 = false;
  }
  return codes;
}

class ListTokens : public ::testing::Test {
 protected:
  // The simulator comes first because its root is the directory that receives the settings file.
  void start(std::vector<qksim::TokenSpec> tokens) {
    sim = std::make_unique<qksim::Simulator>(std::move(tokens));
    write_settings(sim->root());
  }
  std::vector<qk_token_info> list_all(int max = 16) {
    std::vector<qk_token_info> list(static_cast<std::size_t>(max));
    int count = -1;
    EXPECT_EQ(qk_ListTokens(list.data(), max, &count), QK_OK);
    // The count can exceed max when more devices are present than the array holds, so the list is
    // cut to the entries that were written.
    list.resize(static_cast<std::size_t>(std::min(count, max)));
    return list;
  }
  std::unique_ptr<qksim::Simulator> sim;
};

// One expected entry: token is the simulator's index, code is a library code or a negated errno
// value, and have is the set of QK_INFO_ bits for the fields that must be filled.
struct Expected {
  int token;
  int model;
  int state;
  int code;
  unsigned have;
};

TEST_F(ListTokens, TellsEveryDeviceAndWhyItCannotBeUsed) {
  qksim::TokenSpec wrong_key = device(Model::QK210, kOtherPid, 0x33, 0x0210);
  wrong_key.transport_key = kWrongTransportKey;
  qksim::TokenSpec no_string = device(Model::QK10, kOtherPid, 0x44, 0x0101);
  no_string.product_string = false;
  qksim::TokenSpec read_only = device(Model::QK210, kOtherPid, 0x66, 0x0210);
  read_only.read_only = true;  // no write access to the device file
  // The position in this list is the token index used below, and the serial bytes follow it: token
  // 0 has 0x11 and token 6 has 0x77.
  start({device(Model::QK10, {0x0A, 0x0B, 0x0C, 0x0D}, 0x11, 0x0101),
         device(Model::QK210, kOtherPid, 0x22, 0x0210), wrong_key, no_string,
         device(Model::QK10, kOtherPid, 0x55, 0x0101), read_only,
         device(Model::QK10, kOtherPid, 0x77, 0x0107)});
  sim->fail_set_report(4, 2, EIO);    // the device does not take a command
  // Refusing 0x46 costs the entry its PID but does not end the probe: serial and version are still
  // expected for token 6.
  sim->force_status(6, 0x46, 0xF3);   // a token without a PID

  const auto found = by_device(list_all());
  // Matching by name makes the test independent of the order in which the library lists the
  // devices.
  ASSERT_EQ(found.size(), 7u);
  constexpr unsigned kAll = QK_INFO_PID | QK_INFO_SERIAL | QK_INFO_VERSION;
  const Expected table[] = {
      {0, QK_MODEL_QK10, QK_TOKEN_USABLE, QK_OK, kAll},
      {1, QK_MODEL_QK210, QK_TOKEN_USABLE, QK_OK, kAll},
      {2, QK_MODEL_QK210, QK_TOKEN_KEY_MISMATCH, QK_OK, 0},  // its PID answer is noise
      {3, QK_MODEL_UNKNOWN, QK_TOKEN_NO_PRODUCT_STRING, QK_OK, 0},
      {4, QK_MODEL_UNKNOWN, QK_TOKEN_NO_ANSWER, -EIO, 0},
      {5, QK_MODEL_UNKNOWN, QK_TOKEN_NO_ACCESS, -EPERM, 0},
      {6, QK_MODEL_QK10, QK_TOKEN_PID_REFUSED, QK_ERR_PID_NOT_SET, QK_INFO_SERIAL | QK_INFO_VERSION},
  };
  for (const Expected &want : table) {
    SCOPED_TRACE("token " + std::to_string(want.token));
    const auto it = found.find(device_name(want.token));
    ASSERT_NE(it, found.end());
    const qk_token_info &info = it->second;
    EXPECT_STREQ(info.bus, "001");
    EXPECT_EQ(info.model, want.model);
    EXPECT_EQ(info.state, want.state);
    EXPECT_EQ(info.code, want.code);
    EXPECT_EQ(info.have, want.have);
    const qksim::TokenState state = sim->state(want.token);
    std::array<uint8_t, 4> pid{};
    std::memcpy(pid.data(), info.pid, 4);
    const std::array<uint8_t, 4> none{};
    // A field whose bit is missing from have must be zero, so that leftovers of a failed probe
    // never look like data.
    EXPECT_EQ(pid, (want.have & QK_INFO_PID) ? state.pid : none);
    std::array<uint8_t, 8> serial{};
    std::memcpy(serial.data(), info.serial, 8);
    if (want.have & QK_INFO_SERIAL) {
      // Token 1 gives 0x11 * 2 = 0x22, the byte its serial was filled with.
      EXPECT_EQ(serial[0], static_cast<uint8_t>(0x11 * (want.token + 1)));
    } else {
      EXPECT_EQ(serial, (std::array<uint8_t, 8>{}));
    }
    EXPECT_EQ(info.version, (want.have & QK_INFO_VERSION)
                                ? (want.token == 6 ? 0x0107 : want.token == 1 ? 0x0210 : 0x0101)
                                : 0);
    for (unsigned char b : info.reserved) EXPECT_EQ(b, 0);
  }

  // The probe is discovery's: 0xA0 in the clear, then through the channel.
  bool wrapped = false;
  EXPECT_EQ(command_codes(*sim, 1, &wrapped), (std::vector<uint8_t>{0xA0, 0x46, 0x43, 0xA1}));
  EXPECT_TRUE(wrapped) << "a QK210 is asked through its channel";
  // A QK10 gets the same sequence of codes; whether its frames are wrapped is not checked here.
  EXPECT_EQ(command_codes(*sim, 0, &wrapped), (std::vector<uint8_t>{0xA0, 0x46, 0x43, 0xA1}));
  EXPECT_EQ(command_codes(*sim, 2, &wrapped), (std::vector<uint8_t>{0xA0, 0x46}))
      << "nothing more is asked of a token that cannot decode our frames";
  EXPECT_TRUE(sim->frames(3).empty()) << "a device without a product string gets no command";
  EXPECT_TRUE(sim->frames(5).empty()) << "usbfs refuses every request on a read-only descriptor";
}

TEST_F(ListTokens, LeavesTheTableEmptyAndDropsEveryRegistration) {
  start({token_spec(Model::QK210)});
  int count = 0;
  ASSERT_EQ(qk_FindToken(kPidText, &count), QK_OK);
  int handle = -1;
  ASSERT_EQ(qk_OpenToken(&handle, kPidText, 1), QK_OK);
  // Drops the frames of discovery and opening, so that the first one left belongs to the listing.
  sim->clear_frames(0);

  ASSERT_EQ(list_all().size(), 1u);
  const auto frames = commands(*sim, 0);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(bytes_of(frames.front(), 0, 2), (std::vector<uint8_t>{0x42, 0x01}))
      << "the open token is logged off first";
  EXPECT_EQ(qk_GetSN(handle, std::array<unsigned char, 8>{}.data()), QK_ERR_NOT_OPEN);
  EXPECT_EQ(qk_CloseToken(handle), QK_ERR_NOT_OPEN);
  // The PID is the one last searched for and the index is valid, so the failure comes from the
  // empty table, not from the arguments.
  EXPECT_EQ(qk_OpenToken(&handle, kPidText, 1), QK_ERR_OPEN_FAILED)
      << "no token is entered until the next discovery";
  ASSERT_EQ(qk_FindToken(kPidText, &count), QK_OK);
  EXPECT_EQ(qk_OpenToken(&handle, kPidText, 1), QK_OK);
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
}

TEST_F(ListTokens, CountsBeyondTheRoomWithoutOpeningTheRest) {
  start({token_spec(Model::QK210), token_spec(Model::QK10), token_spec(Model::QK10)});
  qk_token_info list[2];
  // The fill turns an untouched int field into 0x5A5A5A5A, which makes a write to the second entry
  // visible although max is 1.
  std::memset(list, 0x5A, sizeof list);
  int count = 0;
  ASSERT_EQ(qk_ListTokens(list, 1, &count), QK_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(list[0].state, QK_TOKEN_USABLE);
  EXPECT_EQ(list[1].model, 0x5A5A5A5A) << "only max entries are written";
  int probed = 0;
  // A device with no recorded frame was never asked anything; just one of the three may have been.
  for (int t = 0; t < 3; ++t) probed += sim->frames(t).empty() ? 0 : 1;
  EXPECT_EQ(probed, 1);

  ASSERT_EQ(qk_ListTokens(nullptr, 0, &count), QK_OK);
  EXPECT_EQ(count, 3) << "max 0 only counts";
}

TEST_F(ListTokens, RefusesBadArgumentsAndChangesNothing) {
  start({token_spec(Model::QK210)});
  int count = 0;
  ASSERT_EQ(qk_FindToken(kPidText, &count), QK_OK);
  int handle = -1;
  ASSERT_EQ(qk_OpenToken(&handle, kPidText, 1), QK_OK);
  qk_token_info info{};
  EXPECT_EQ(qk_ListTokens(&info, 1, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_ListTokens(&info, -1, &count), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_ListTokens(nullptr, 1, &count), QK_ERR_INVALID_PARAMETER);
  // The thread now holds the transaction that the listing would have to wait for, so the call must
  // return at once instead of blocking on itself.
  ASSERT_EQ(qk_BeginTransaction(handle), QK_OK);
  EXPECT_EQ(qk_ListTokens(&info, 1, &count), -EDEADLK) << "a list would close the token in use";
  ASSERT_EQ(qk_EndTransaction(handle), QK_OK);
  unsigned char serial[8];
  // Proves that none of the refusals above closed the token or dropped the registration.
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK) << "the open token stays open";
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
}

TEST_F(ListTokens, NoDeviceIsAnEmptyList) {
  start({});
  // Starting at -1 shows that the zero is written by the call.
  int count = -1;
  qk_token_info info{};
  EXPECT_EQ(qk_ListTokens(&info, 1, &count), QK_OK);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace apitest

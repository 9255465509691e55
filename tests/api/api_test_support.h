// Shared set-up of the Application API tests that run against simulated
// tokens: a settings file for the library, one token found and opened, and
// the frames the token saw.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "qksim/simulator.h"

namespace apitest {

inline constexpr char kPidText[] = "0A0B0C0D";
inline constexpr std::array<uint8_t, 16> kTransportKey = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x48,
                                                           0xD3, 0x6F, 0x19, 0xC4, 0x7B, 0x20,
                                                           0xE5, 0x8A, 0x52, 0xFD};
inline constexpr std::array<uint8_t, 8> kDefaultUserPin = {0x31, 0x32, 0x33, 0x34,
                                                            0x35, 0x36, 0x37, 0x38};
inline constexpr char kSoPinText[] = "1111111111111111";
inline constexpr char kUserPinText[] = "2222222222222222";

// Writes the library's settings file (mode 0600) into dir, with `extra`
// lines at the end (and the line in $QK_TEST_SETTINGS_EXTRA, if set), and
// points QKTOKEN_CONF at it. Must run before the process's first library
// call.
void write_settings(const std::string &dir, bool with_default_pin = true, const std::string &extra = "",
                    bool with_transport_key = true);

qksim::TokenSpec token_spec(qksim::Model model = qksim::Model::QK210);

// Clear bytes of the command frames that token t received, in order.
std::vector<qksim::Frame64> commands(const qksim::Simulator &sim, int t = 0);

// Bytes first..first+n-1 of a frame.
std::vector<uint8_t> bytes_of(const qksim::Frame64 &frame, size_t first, size_t n);

// One simulated token, found and opened by the calling process; the frames
// of discovery and opening are cleared before the test body runs.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the token holds and whether the settings name a default user PIN;
  // fixtures of single tests override them.
  virtual qksim::TokenSpec desc() const { return token_spec(); }
  virtual bool with_default_pin() const { return true; }
  std::vector<qksim::Frame64> sent() const { return commands(*sim); }
  void verify_so();

  std::unique_ptr<qksim::Simulator> sim;
  int handle = -1;
};

}  // namespace apitest

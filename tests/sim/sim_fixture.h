// A simulator with one QK210 (token 0) and one QK10 (token 1), reached
// through libusb directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qksim/simulator.h"
#include "raw_usb.h"

namespace simtest {

inline const rawusb::Key16 kTransportKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
inline const std::array<uint8_t, 4> kPid210 = {0x21, 0x0A, 0x0B, 0x0C};
inline const std::array<uint8_t, 4> kPid10 = {0x10, 0x0A, 0x0B, 0x0C};
constexpr int kQK210 = 0, kQK10 = 1;

inline std::vector<qksim::TokenSpec> two_models() {
  qksim::TokenSpec a;
  a.model = qksim::Model::QK210;
  a.pid = kPid210;
  a.transport_key = kTransportKey;
  qksim::TokenSpec b;
  b.model = qksim::Model::QK10;
  b.pid = kPid10;
  return {a, b};
}

class SimTest : public ::testing::Test {
 protected:
  explicit SimTest(std::vector<qksim::TokenSpec> descs = two_models())
      : sim_(std::move(descs)) {}

  // Opens the token whose product string names the model.
  std::unique_ptr<rawusb::Device> open(int token) {
    const char *want = token == kQK210 ? "QK210 Token" : "QK10 Token";
    for (struct usb_device *d : rawusb::find_tokens()) {
      auto dev = std::make_unique<rawusb::Device>(d);
      if (dev->product() == want) return dev;
    }
    ADD_FAILURE() << "no simulated " << want;
    return nullptr;
  }

  // Runs the clear 0xA0 exchange and returns the unwrapped session key.
  rawusb::Key16 session_key(rawusb::Device &dev) {
    rawusb::Frame answer;
    EXPECT_EQ(dev.exchange(rawusb::command(0xA0), answer), 64);
    EXPECT_EQ(answer[0], 0x8C);
    return rawusb::unwrap_session_key(kTransportKey, answer);
  }

  // One exchange in the clear (QK10, or a QK210 after a clear log-off).
  rawusb::Frame clear(rawusb::Device &dev, const rawusb::Frame &command) {
    rawusb::Frame answer{};
    EXPECT_EQ(dev.exchange(command, answer), 64);
    return answer;
  }
  rawusb::Frame wrapped(rawusb::Device &dev, const rawusb::Key16 &key, const rawusb::Frame &command) {
    rawusb::Frame answer{};
    EXPECT_EQ(dev.exchange_wrapped(key, command, answer), 64);
    return answer;
  }

  qksim::Simulator sim_;
};

inline const std::vector<uint8_t> kSoPin(8, 0x11), kUserPin(8, 0x22);
constexpr uint8_t kOk = 0x8C;

}  // namespace simtest

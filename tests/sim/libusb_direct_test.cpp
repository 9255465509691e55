// Both models seen through libusb 0.1 alone: discovery, the clear exchange,
// the session key exchange and the wrapped exchange, with the cipher
// computed on the test side.
#include <sys/stat.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

class LibusbDirect : public SimTest {};

TEST_F(LibusbDirect, FindsBothModelsWithTheirProductStrings) {
  auto devices = rawusb::find_tokens();
  ASSERT_EQ(devices.size(), 2u);
  std::vector<std::string> products;
  for (auto *d : devices) {
    EXPECT_NE(d->descriptor.iProduct, 0);
    EXPECT_NE(d->devnum, 0) << "connect info not answered";
    EXPECT_EQ(d->config[0].interface[0].altsetting[0].bInterfaceClass, 3);
    products.push_back(rawusb::Device(d).product());
  }
  std::sort(products.begin(), products.end());
  EXPECT_EQ(products, (std::vector<std::string>{"QK10 Token", "QK210 Token"}));
}

TEST_F(LibusbDirect, ClearPidQueryOnTheQK10) {
  auto dev = open(kQK10);
  Frame answer;
  ASSERT_EQ(dev->exchange(command(0x46), answer), 64);
  EXPECT_EQ(answer[0], 0x8C);
  EXPECT_TRUE(std::equal(kPid10.begin(), kPid10.end(), answer.begin() + 4));

  auto log = sim_.frames(kQK10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].command);
  EXPECT_EQ(log[0].wire, command(0x46));
  EXPECT_FALSE(log[0].wrapped);
  EXPECT_FALSE(log[1].command);
  EXPECT_EQ(log[1].wire, answer);
  EXPECT_EQ(log[0].pid, getpid());
  EXPECT_LT(log[0].seq, log[1].seq);
}

TEST_F(LibusbDirect, QK10RefusesTheSessionKeyExchange) {
  auto dev = open(kQK10);
  Frame answer;
  ASSERT_EQ(dev->exchange(command(0xA0), answer), 64);
  EXPECT_NE(answer[0], 0x8C);
}

TEST_F(LibusbDirect, SessionKeyUnwrapsToTheTokensKeyAndStaysUntilPowerUp) {
  auto dev = open(kQK210);
  rawusb::Key16 key = session_key(*dev);
  EXPECT_EQ(key, sim_.state(kQK210).session_key);
  EXPECT_EQ(session_key(*dev), key) << "a second 0xA0 must hand out the same key";

  sim_.renew_session_key_each_a0(kQK210, true);
  rawusb::Key16 renewed = session_key(*dev);
  EXPECT_NE(renewed, key);
  EXPECT_EQ(renewed, sim_.state(kQK210).session_key);
}

TEST_F(LibusbDirect, WrappedPidQueryOnTheQK210) {
  auto dev = open(kQK210);
  rawusb::Key16 key = session_key(*dev);
  Frame answer;
  ASSERT_EQ(dev->exchange_wrapped(key, command(0x46), answer), 64);
  EXPECT_EQ(answer[0], 0x8C);
  EXPECT_TRUE(std::equal(kPid210.begin(), kPid210.end(), answer.begin() + 4));
  EXPECT_TRUE(std::all_of(answer.begin() + 8, answer.end(), [](uint8_t b) { return b == 0; }));
}

// The simulator's wrap, as logged on the wire, equals EVP's for bodies that
// fill every block, the overlapping final one included.
TEST_F(LibusbDirect, ChannelCipherAgreesWithEvp) {
  auto dev = open(kQK210);
  rawusb::Key16 key = session_key(*dev);
  std::vector<uint8_t> data(60);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
  // Verify as SO so the write is carried out; then read the bytes back.
  Frame answer;
  ASSERT_EQ(dev->exchange_wrapped(key, command(0x41, {1}, std::vector<uint8_t>(8, 0x11)), answer), 64);
  ASSERT_EQ(answer[0], 0x8C);
  Frame write = command(0x3D, {60, 0x01, 0x00}, data);
  ASSERT_EQ(dev->exchange_wrapped(key, write, answer), 64);
  ASSERT_EQ(answer[0], 0x8C);
  ASSERT_EQ(dev->exchange_wrapped(key, command(0x3C, {60, 0x01, 0x00}), answer), 64);
  ASSERT_EQ(answer[0], 0x8C);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), answer.begin() + 4));

  auto log = sim_.frames(kQK210);
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[4].clear, write);
  for (size_t i = 2; i < log.size(); ++i) {
    EXPECT_TRUE(log[i].wrapped) << i;
    EXPECT_EQ(log[i].wire, rawusb::evp_wrap(key, log[i].clear)) << i;
  }
  EXPECT_EQ(log.back().clear, answer);
}

TEST(LibusbDirectSpec, DeviceWithoutProductStringHasIProductZero) {
  qksim::TokenSpec desc;
  desc.model = qksim::Model::QK10;
  desc.product_string = false;
  desc.vendor_id = 0x1234;
  desc.product_id = 0x5678;
  qksim::Simulator sim({desc});
  usb_init();
  usb_find_busses();
  usb_find_devices();
  int seen = 0;
  for (struct usb_bus *b = usb_get_busses(); b; b = b->next)
    for (struct usb_device *d = b->devices; d; d = d->next) {
      ++seen;
      EXPECT_EQ(d->descriptor.idVendor, 0x1234);
      EXPECT_EQ(d->descriptor.idProduct, 0x5678);
      EXPECT_EQ(d->descriptor.iProduct, 0);
    }
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace simtest

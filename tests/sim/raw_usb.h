// Test-side access to simulated tokens through libusb 0.1 directly (no
// qktoken code), and the channel cipher computed with OpenSSL's EVP
// des-ede3-ecb, independently of the simulator's own code.
#pragma once

#include <usb.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rawusb {

using Frame = std::array<uint8_t, 64>;
using Key16 = std::array<uint8_t, 16>;

// Every device with the build's token identifiers, in libusb's order.
std::vector<struct usb_device *> find_tokens();

class Device {
 public:
  explicit Device(struct usb_device *dev);
  ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  std::string product() const;
  int set_report(const Frame &f);            // libusb's result
  int get_report(Frame &f);                  // libusb's result
  // SET then GET; the GET result.
  int exchange(const Frame &command, Frame &answer);
  // Same through the channel: body wrapped going out, unwrapped coming in.
  int exchange_wrapped(const Key16 &session_key, const Frame &command, Frame &answer);
  usb_dev_handle *handle() const { return h_; }

 private:
  struct usb_device *dev_;
  usb_dev_handle *h_;
};

Frame command(uint8_t code, std::initializer_list<uint8_t> params = {}, const std::vector<uint8_t> &data = {});

// DES-EDE3 ECB (K1, K2, K1) over whole blocks, through EVP.
std::vector<uint8_t> evp_ecb(const Key16 &key, const uint8_t *data, size_t n, bool encrypt);
Frame evp_wrap(const Key16 &key, Frame f);
Frame evp_unwrap(const Key16 &key, Frame f);

Key16 unwrap_session_key(const Key16 &transport_key, const Frame &a0_answer);

}  // namespace rawusb

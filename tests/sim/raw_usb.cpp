#include "raw_usb.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace rawusb {

namespace {

constexpr int kTimeoutMs = 20000;
constexpr uint16_t kVendor = QK_VENDOR_ID, kProduct = QK_PRODUCT_ID;

}  // namespace

std::vector<struct usb_device *> find_tokens() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  std::vector<struct usb_device *> out;
  for (struct usb_bus *b = usb_get_busses(); b; b = b->next)
    for (struct usb_device *d = b->devices; d; d = d->next)
      if (d->descriptor.idVendor == kVendor && d->descriptor.idProduct == kProduct) out.push_back(d);
  return out;
}

Device::Device(struct usb_device *dev) : dev_(dev), h_(usb_open(dev)) {
  if (!h_) throw std::runtime_error("usb_open failed");
  usb_detach_kernel_driver_np(h_, 0);
  usb_claim_interface(h_, 0);
}

Device::~Device() {
  usb_release_interface(h_, 0);
  usb_close(h_);
}

std::string Device::product() const {
  char buf[256] = {};
  if (dev_->descriptor.iProduct == 0) return {};
  int n = usb_get_string_simple(h_, dev_->descriptor.iProduct, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int Device::set_report(const Frame &f) {
  Frame copy = f;
  return usb_control_msg(h_, 0x21, 0x09, 0x0300, 0, reinterpret_cast<char *>(copy.data()), 64, kTimeoutMs);
}

int Device::get_report(Frame &f) {
  f.fill(0);
  return usb_control_msg(h_, 0xA1, 0x01, 0x0300, 0, reinterpret_cast<char *>(f.data()), 64, kTimeoutMs);
}

int Device::exchange(const Frame &command, Frame &answer) {
  int r = set_report(command);
  if (r != 64) return r;
  return get_report(answer);
}

int Device::exchange_wrapped(const Key16 &key, const Frame &command, Frame &answer) {
  Frame wire;
  int r = exchange(evp_wrap(key, command), wire);
  answer = evp_unwrap(key, wire);
  return r;
}

Frame command(uint8_t code, std::initializer_list<uint8_t> params, const std::vector<uint8_t> &data) {
  Frame f{};
  f[0] = code;
  size_t i = 1;
  for (uint8_t p : params) f[i++] = p;
  for (size_t k = 0; k < data.size() && 4 + k < 64; ++k) f[4 + k] = data[k];
  return f;
}

std::vector<uint8_t> evp_ecb(const Key16 &key, const uint8_t *data, size_t n, bool encrypt) {
  uint8_t k24[24];
  std::copy(key.begin(), key.end(), k24);
  std::copy(key.begin(), key.begin() + 8, k24 + 16);
  std::vector<uint8_t> out(n + 8);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k24, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, data, static_cast<int>(n));
  EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

namespace {

void block(const Key16 &key, uint8_t *p, bool encrypt) {
  std::vector<uint8_t> r = evp_ecb(key, p, 8, encrypt);
  std::copy(r.begin(), r.end(), p);
}

}  // namespace

// Report bytes 1..56 as seven blocks, then the final block over bytes 56..63.
Frame evp_wrap(const Key16 &key, Frame f) {
  for (size_t i = 0; i < 7; ++i) block(key, f.data() + 1 + 8 * i, true);
  block(key, f.data() + 56, true);
  return f;
}

Frame evp_unwrap(const Key16 &key, Frame f) {
  block(key, f.data() + 56, false);
  for (size_t i = 0; i < 7; ++i) block(key, f.data() + 1 + 8 * i, false);
  return f;
}

Key16 unwrap_session_key(const Key16 &transport_key, const Frame &a0_answer) {
  std::vector<uint8_t> k = evp_ecb(transport_key, a0_answer.data() + 4, 16, false);
  Key16 out{};
  std::copy(k.begin(), k.end(), out.begin());
  return out;
}

}  // namespace rawusb

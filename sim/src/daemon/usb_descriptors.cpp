#include "usb_descriptors.h"

#include <string>

namespace qksim::usb {

namespace {

constexpr uint8_t kTypeDevice = 1, kTypeConfig = 2, kTypeString = 3, kTypeInterface = 4,
                  kTypeEndpoint = 5, kTypeHid = 0x21, kTypeHidReport = 0x22;
constexpr uint8_t kClassHid = 3;
constexpr uint16_t kReportDescriptorLength = 34;

void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> utf16_string(const std::string &s) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * s.size()), kTypeString};
  for (char c : s) put16(d, static_cast<uint8_t>(c));
  return d;
}

}  // namespace

std::vector<uint8_t> device_descriptor(const TokenSpec &desc, uint16_t default_vendor, uint16_t default_product) {
  std::vector<uint8_t> d{18, kTypeDevice};
  put16(d, 0x0110);                 // bcdUSB
  d.insert(d.end(), {0, 0, 0, 8});  // class in interface, max packet 8 on EP0
  put16(d, desc.vendor_id ? desc.vendor_id : default_vendor);
  put16(d, desc.product_id ? desc.product_id : default_product);
  put16(d, desc.version);           // bcdDevice
  d.push_back(kStringManufacturer);
  d.push_back(desc.product_string ? kStringProduct : 0);
  d.push_back(0);                   // no serial number string
  d.push_back(1);                   // one configuration
  return d;
}

std::vector<uint8_t> configuration_descriptor() {
  std::vector<uint8_t> c{9, kTypeConfig};
  put16(c, 9 + 9 + 9 + 7);
  c.insert(c.end(), {1, 1, 0, 0x80, 50});                         // bus powered, 100 mA
  c.insert(c.end(), {9, kTypeInterface, 0, 0, 1, kClassHid, 0, 0, 0});
  c.insert(c.end(), {9, kTypeHid, 0x11, 0x01, 0, 1, kTypeHidReport});
  put16(c, kReportDescriptorLength);
  c.insert(c.end(), {7, kTypeEndpoint, 0x81, 0x03});              // interrupt IN
  put16(c, 8);
  c.push_back(10);
  return c;
}

std::vector<uint8_t> device_file(const TokenSpec &desc, uint16_t default_vendor, uint16_t default_product) {
  std::vector<uint8_t> f = device_descriptor(desc, default_vendor, default_product);
  std::vector<uint8_t> c = configuration_descriptor();
  f.insert(f.end(), c.begin(), c.end());
  return f;
}

std::vector<uint8_t> string_descriptor(const TokenSpec &desc, uint8_t index) {
  switch (index) {
    case 0: {
      std::vector<uint8_t> d{4, kTypeString};
      put16(d, kLangEnglishUs);
      return d;
    }
    case kStringManufacturer: return utf16_string("QK Simulated Tokens");
    case kStringProduct:
      if (!desc.product_string) return {};
      return utf16_string(desc.model == Model::QK10 ? "QK10 Token" : "QK210 Token");
    default: return {};
  }
}

}  // namespace qksim::usb

#include "usb_endpoint.h"

#include <algorithm>
#include <cerrno>

#include "usb_descriptors.h"

namespace qksim::usb {

namespace {

constexpr uint8_t kHostToClassInterface = 0x21, kClassInterfaceToHost = 0xA1;
constexpr uint8_t kHostToStandardDevice = 0x00, kStandardDeviceToHost = 0x80;
constexpr uint8_t kHidGetReport = 0x01, kHidSetReport = 0x09, kHidSetIdle = 0x0A;
constexpr uint8_t kGetDescriptor = 0x06, kSetConfiguration = 0x09;
constexpr uint16_t kFeatureReport0 = 0x0300;  // report type 3 (feature), report ID 0
constexpr uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3;

TransferResult stall() { return {-1, EPIPE}; }

TransferResult reply(const std::vector<uint8_t> &data, const Setup &s, std::vector<uint8_t> &in) {
  if (data.empty()) return stall();
  in.assign(data.begin(), data.begin() + std::min<size_t>(data.size(), s.length));
  return {static_cast<int>(in.size()), 0};
}

TransferResult get_descriptor(const Token &t, const Identity &id, const Setup &s, std::vector<uint8_t> &in) {
  uint8_t type = static_cast<uint8_t>(s.value >> 8), index = static_cast<uint8_t>(s.value);
  switch (type) {
    case kDescDevice: return reply(device_descriptor(t.desc(), id.vendor_id, id.product_id), s, in);
    case kDescConfig: return index == 0 ? reply(configuration_descriptor(), s, in) : stall();
    case kDescString: return reply(string_descriptor(t.desc(), index), s, in);
    default: return stall();
  }
}

}  // namespace

bool is_get_report(const Setup &s) {
  return s.request_type == kClassInterfaceToHost && s.request == kHidGetReport;
}

TransferResult control_transfer(Token &token, const Identity &id, const Setup &s, const std::vector<uint8_t> &out,
                                std::vector<uint8_t> &in, pid_t pid, uint64_t &seq, bool &unplug_now) {
  unplug_now = false;
  in.clear();
  if (!token.plugged()) return {-1, ENODEV};
  if (s.request_type == kHostToClassInterface && s.request == kHidSetReport) {
    if (s.value != kFeatureReport0 || s.index != 0) return stall();
    return token.set_report(out.data(), out.size(), pid, seq, unplug_now);
  }
  if (is_get_report(s)) {
    if (s.value != kFeatureReport0 || s.index != 0) return stall();
    in.resize(s.length);
    TransferResult r = token.get_report(in.data(), in.size());
    in.resize(r.result > 0 ? static_cast<size_t>(r.result) : 0);
    return r;
  }
  if (s.request_type == kHostToClassInterface && s.request == kHidSetIdle) return {0, 0};
  if (s.request_type == kStandardDeviceToHost && s.request == kGetDescriptor)
    return get_descriptor(token, id, s, in);
  if (s.request_type == kHostToStandardDevice && s.request == kSetConfiguration) return {0, 0};
  return stall();
}

}  // namespace qksim::usb

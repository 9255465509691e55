// The device layer's contact with the outside, as one table of functions:
// the bus scan and the walk over the devices it listed, the device handles,
// the two feature-report transfers, and the clock and pause of the answer
// poll. The table speaks the library's own terms: a device is a UsbDevice
// record (its names and identifiers), an open device an opaque UsbHandle.
// The library always uses the libusb 0.1 table (usb_libusb.cpp, the one file
// that knows libusb's types); what to send, when to lock, wrap and retry is
// decided by its callers (transport.cpp, probe.cpp, discovery.cpp,
// rescan.cpp). Programs that link the library's objects themselves (tests,
// fuzzers) may put a table of their own in. Nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qk210hid/frame.h"

namespace qk {

// The names of a device in a bus scan: its bus folder and its device file.
// Names on Linux are three digits; longer ones are cut (see copy_name), at
// the length that struct qk_token_info keeps of them.
inline constexpr std::size_t kDeviceNameSize = 32;
struct DeviceName {
  char bus[kDeviceNameSize];
  char device[kDeviceNameSize];
};

// A name cut to fit, never overrun.
template <std::size_t N>
void copy_name(char (&out)[N], const char *name) {
  const std::size_t n = strnlen(name, N - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
}

// One device of a bus scan.
struct UsbDevice {
  DeviceName name;
  uint16_t vendor;          // idVendor and idProduct of its device descriptor
  uint16_t product;
  uint8_t product_string;   // iProduct: 0 when the device has no product string
  // The table's own reference to the device: the same for as long as scans
  // list the device, and not to be used once a scan no longer lists it.
  const void *ref;
};

// An open device, as the table's open gave it; only ever passed back to it.
struct UsbHandle;

struct UsbIo {
  // usb_init and both scans of the buses, one second apart (tokens that
  // were just plugged in show up on the second).
  void (*scan)();
  // usb_init and one scan of the buses, without a pause.
  void (*scan_once)();
  // The first device of the last scan, in bus order, into *dev; false when
  // it listed none.
  bool (*first)(UsbDevice *dev);
  // The device after *dev (a device of the last scan) into *dev; false
  // after the last one.
  bool (*next)(UsbDevice *dev);
  // nullptr, with errno set, when the device file cannot be opened.
  UsbHandle *(*open)(const UsbDevice &dev);
  void (*close)(UsbHandle *h);
  // The descriptor of the device file behind h as far as it can be told,
  // else -1; device_file.cpp proves it before trusting it.
  int (*descriptor)(UsbHandle *h);
  // Detach the system's driver from, claim and release the interface.
  void (*detach)(UsbHandle *h);
  void (*claim)(UsbHandle *h);
  void (*release)(UsbHandle *h);
  // SET_REPORT and GET_REPORT of feature report 0: the byte count moved or
  // a negative errno value.
  int (*set_report)(UsbHandle *h, ConstFrameSpan frame, int timeout_ms);
  int (*get_report)(UsbHandle *h, FrameSpan frame, int timeout_ms);
  // The monotonic clock in nanoseconds, and one pause of the poll (to its
  // own deadline, not cut short by signals).
  long (*now_ns)();
  void (*pause)(unsigned micros);
};

// The table in use.
const UsbIo &usb_io();

// Puts io in place of the table in use (nullptr: the libusb table again).
// Returns 0; -EINVAL when a member of io is empty: the table in use stays.
// Only before the library's first call, or while no thread is inside it.
int use_usb_io(const UsbIo *io);

// The devices of the last scan, in bus order:
//   for (const UsbDevice &dev : ScannedDevices()) ...
class ScannedDevices {
 public:
  struct End {};
  class Walk {
   public:
    explicit Walk(const UsbIo &io) : io_(&io), more_(io.first(&dev_)) {}
    const UsbDevice &operator*() const { return dev_; }
    Walk &operator++() {
      more_ = io_->next(&dev_);
      return *this;
    }
    bool operator!=(End) const { return more_; }

   private:
    const UsbIo *io_;
    UsbDevice dev_{};
    bool more_;
  };

  Walk begin() const { return Walk(usb_io()); }
  End end() const { return {}; }
};

}  // namespace qk

// The device layer's contact with the outside, as one table of functions:
// the bus scan, the device handles, the two feature-report transfers, and
// the clock and pause of the answer poll. The library always uses the libusb
// 0.1 table (usb_libusb.cpp); what to send, when to lock, wrap and retry is
// decided by its callers (transport.cpp, probe.cpp, discovery.cpp). Programs
// that link the library's objects themselves (tests, fuzzers) may put a
// table of their own in. Nothing here is exported.
#pragma once

#include <usb.h>

#include "qk210hid/frame.h"

namespace qk {

struct UsbIo {
  // usb_init and both scans of the buses, one second apart (tokens that
  // were just plugged in show up on the second); the bus list.
  struct usb_bus *(*scan)();
  // usb_init and one scan of the buses, without a pause; the bus list.
  struct usb_bus *(*scan_once)();
  usb_dev_handle *(*open)(struct usb_device *dev);
  void (*close)(usb_dev_handle *h);
  // The descriptor of the device file behind h as far as it can be told,
  // else -1; device_file.cpp proves it before trusting it.
  int (*descriptor)(usb_dev_handle *h);
  // Detach the system's driver from, claim and release the interface.
  void (*detach)(usb_dev_handle *h);
  void (*claim)(usb_dev_handle *h);
  void (*release)(usb_dev_handle *h);
  // SET_REPORT and GET_REPORT of feature report 0: the byte count moved or
  // a negative errno value.
  int (*set_report)(usb_dev_handle *h, ConstFrameSpan frame, int timeout_ms);
  int (*get_report)(usb_dev_handle *h, FrameSpan frame, int timeout_ms);
  // The monotonic clock in nanoseconds, and one pause of the poll (to its
  // own deadline, not cut short by signals).
  long (*now_ns)();
  void (*pause)(unsigned micros);
};

// The table in use.
const UsbIo &usb_io();

// Puts io in place of the libusb table (nullptr: the libusb table again).
// Only before the library's first call, or while no thread is inside it.
void use_usb_io(const UsbIo *io);

}  // namespace qk

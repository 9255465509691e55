// The library's table of device I/O: libusb 0.1 and the monotonic clock.
// Every libusb call of the library is made here.
#include <errno.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

#include <cstring>

#include "qk210hid/monotonic.h"
#include "qk210hid/usb_io.h"

namespace qk {
namespace {

// SET_REPORT / GET_REPORT of feature report 0 on the token's interface.
constexpr int kSetReportType = 0x21;  // host to device, class, interface
constexpr int kSetReportRequest = 0x09;
constexpr int kGetReportType = 0xA1;  // device to host, class, interface
constexpr int kGetReportRequest = 0x01;
constexpr int kFeatureReport0 = 0x0300;
constexpr int kLength = static_cast<int>(kFrameSize);

constexpr long kNanosPerMicro = 1000L;

struct usb_bus *scan_buses() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  sleep(1);
  usb_find_devices();
  return usb_get_busses();
}

struct usb_bus *scan_buses_once() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  return usb_get_busses();
}

void close_handle(usb_dev_handle *h) { usb_close(h); }

// libusb 0.1 has no accessor for the descriptor; its usb_dev_handle begins
// with the int it opened the device file into.
int descriptor(usb_dev_handle *h) {
  int fd = -1;
  std::memcpy(&fd, h, sizeof fd);
  return fd;
}

// libusb 0.1 as Debian ships it hands back a handle also when the device
// file could not be opened at all (pulled out since the scan, or no access),
// with -errno in place of the descriptor; every transfer on it then failed
// with EBADF. That is a failed open.
usb_dev_handle *open_device(struct usb_device *dev) {
  usb_dev_handle *h = usb_open(dev);
  if (h == nullptr) return nullptr;
  const int fd = descriptor(h);
  if (fd >= 0) return h;
  usb_close(h);
  errno = -fd;
  return nullptr;
}

// Failures show in the transfers that follow.
void detach(usb_dev_handle *h) { usb_detach_kernel_driver_np(h, kInterface); }
void claim(usb_dev_handle *h) { usb_claim_interface(h, kInterface); }
void release(usb_dev_handle *h) { usb_release_interface(h, kInterface); }

int set_report(usb_dev_handle *h, ConstFrameSpan frame, int timeout_ms) {
  // libusb takes a char * for both directions; a SET_REPORT only reads it.
  auto *bytes = reinterpret_cast<char *>(const_cast<uint8_t *>(frame.data()));
  return usb_control_msg(h, kSetReportType, kSetReportRequest, kFeatureReport0, kInterface, bytes,
                         kLength, timeout_ms);
}

int get_report(usb_dev_handle *h, FrameSpan frame, int timeout_ms) {
  return usb_control_msg(h, kGetReportType, kGetReportRequest, kFeatureReport0, kInterface,
                         reinterpret_cast<char *>(frame.data()), kLength, timeout_ms);
}

// To its own deadline: a signal that interrupts the sleep does not shorten it.
void pause_poll(unsigned micros) {
  const timespec deadline = to_timespec(monotonic_nanos() + static_cast<long>(micros) * kNanosPerMicro);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

constexpr UsbIo kLibusb = {
    .scan = scan_buses,
    .scan_once = scan_buses_once,
    .open = open_device,
    .close = close_handle,
    .descriptor = descriptor,
    .detach = detach,
    .claim = claim,
    .release = release,
    .set_report = set_report,
    .get_report = get_report,
    .now_ns = monotonic_nanos,
    .pause = pause_poll,
};

const UsbIo *g_io = &kLibusb;

}  // namespace

const UsbIo &usb_io() { return *g_io; }

void use_usb_io(const UsbIo *io) { g_io = io != nullptr ? io : &kLibusb; }

}  // namespace qk

// The library's table of device I/O: libusb 0.1 and the monotonic clock.
// Every libusb call of the library is made here, and only here are libusb's
// types known: its device records become the library's UsbDevice, its
// handles the opaque UsbHandle.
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

void scan_buses() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  sleep(1);
  usb_find_devices();
}

void scan_buses_once() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
}

// The first device of bus or of a bus after it.
const struct usb_device *first_from(const struct usb_bus *bus) {
  for (; bus != nullptr; bus = bus->next) {
    if (bus->devices != nullptr) return bus->devices;
  }
  return nullptr;
}

// libusb's record of a device as the library's. libusb keeps a record for as
// long as its scans list the device: its address is the reference.
bool describe(const struct usb_device *d, UsbDevice *out) {
  if (d == nullptr) return false;
  *out = UsbDevice{};
  copy_name(out->name.bus, d->bus != nullptr ? d->bus->dirname : "");
  copy_name(out->name.device, d->filename);
  out->vendor = d->descriptor.idVendor;
  out->product = d->descriptor.idProduct;
  out->product_string = d->descriptor.iProduct;
  out->ref = d;
  return true;
}

const struct usb_device *native(const UsbDevice &dev) { return static_cast<const struct usb_device *>(dev.ref); }

bool first_device(UsbDevice *dev) { return describe(first_from(usb_get_busses()), dev); }

bool next_device(UsbDevice *dev) {
  const struct usb_device *d = native(*dev);
  if (d->next != nullptr) return describe(d->next, dev);
  return describe(first_from(d->bus != nullptr ? d->bus->next : nullptr), dev);
}

usb_dev_handle *libusb_handle(UsbHandle *h) { return reinterpret_cast<usb_dev_handle *>(h); }

void close_handle(UsbHandle *h) { usb_close(libusb_handle(h)); }

// libusb 0.1 has no accessor for the descriptor; its usb_dev_handle begins
// with the int it opened the device file into.
int descriptor_of(usb_dev_handle *h) {
  int fd = -1;
  std::memcpy(&fd, h, sizeof fd);
  return fd;
}

int descriptor(UsbHandle *h) { return descriptor_of(libusb_handle(h)); }

// libusb 0.1 as Debian ships it hands back a handle also when the device
// file could not be opened at all (pulled out since the scan, or no access),
// with -errno in place of the descriptor; every transfer on it then failed
// with EBADF. That is a failed open.
UsbHandle *open_device(const UsbDevice &dev) {
  usb_dev_handle *h = usb_open(const_cast<struct usb_device *>(native(dev)));
  if (h == nullptr) return nullptr;
  const int fd = descriptor_of(h);
  if (fd >= 0) return reinterpret_cast<UsbHandle *>(h);
  usb_close(h);
  errno = -fd;
  return nullptr;
}

// Failures show in the transfers that follow.
void detach(UsbHandle *h) { usb_detach_kernel_driver_np(libusb_handle(h), kInterface); }
void claim(UsbHandle *h) { usb_claim_interface(libusb_handle(h), kInterface); }
void release(UsbHandle *h) { usb_release_interface(libusb_handle(h), kInterface); }

int set_report(UsbHandle *h, ConstFrameSpan frame, int timeout_ms) {
  // libusb takes a char * for both directions; a SET_REPORT only reads it.
  auto *bytes = reinterpret_cast<char *>(const_cast<uint8_t *>(frame.data()));
  return usb_control_msg(libusb_handle(h), kSetReportType, kSetReportRequest, kFeatureReport0, kInterface, bytes,
                         kLength, timeout_ms);
}

int get_report(UsbHandle *h, FrameSpan frame, int timeout_ms) {
  return usb_control_msg(libusb_handle(h), kGetReportType, kGetReportRequest, kFeatureReport0, kInterface,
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
    .first = first_device,
    .next = next_device,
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

// Every member is a function pointer: one added to UsbIo must be added here.
static_assert(sizeof(UsbIo) == 14 * sizeof(void (*)()), "complete() must test every member of UsbIo");

bool complete(const UsbIo &t) {
  return t.scan && t.scan_once && t.first && t.next && t.open && t.close && t.descriptor && t.detach &&
         t.claim && t.release && t.set_report && t.get_report && t.now_ns && t.pause;
}

}  // namespace

const UsbIo &usb_io() { return *g_io; }

int use_usb_io(const UsbIo *io) {
  if (io == nullptr) io = &kLibusb;
  if (!complete(*io)) return -EINVAL;
  g_io = io;
  return 0;
}

}  // namespace qk

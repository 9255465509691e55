// The fake bus and its table of device I/O.
#include "fake_usb.h"

#include <stdio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>

#include "qk210hid/usb_io.h"

namespace qkfake {
namespace {

constexpr std::size_t kMaxDevices = 8;

struct Handle {
  int dev = -1;
  bool open = false;
  bool claimed = false;
};

struct Bus {
  // The library's threads meet here only under its own locks; this one keeps
  // the fake's books whatever the library does.
  std::mutex m;
  // A fixed array, because each device's ref is the address of its own element and must stay valid
  // between calls.
  std::array<qk::UsbDevice, kMaxDevices> devices{};
  std::vector<DeviceSpec> layout;
  // Closed handles are freed at the next reset: a stale one used later shows
  // up under ASan.
  std::deque<Handle> handles;
  Token *token = nullptr;
  unsigned long transfers = 0;
  Checks checks{};
};

Bus g_bus;

// Reports a broken rule through the callback, if one is installed, and returns; the device call
// then carries on.
void misuse(const char *what, const char *call) {
  if (g_bus.checks.misuse != nullptr) g_bus.checks.misuse(what, call);
}

// Identifies a device by address among those in the current layout. A ref to an unused element
// gives -1, like a foreign pointer.
int device_index(const void *ref) {
  for (std::size_t i = 0; i < g_bus.layout.size(); ++i) {
    if (ref == &g_bus.devices[i]) return static_cast<int>(i);
  }
  return -1;
}

// Stands in for a null handle, so that callers of checked get a usable reference after the misuse
// has been reported.
Handle g_null_handle;

// The handle behind h; a misuse unless it is open.
Handle &checked(qk::UsbHandle *h, const char *call) {
  if (h == nullptr) {
    misuse("device call on a null handle", call);
    return g_null_handle;
  }
  auto &handle = *reinterpret_cast<Handle *>(h);
  if (!handle.open) misuse("device call on a closed handle", call);
  return handle;
}

// Nothing to search for: the devices are set by reset and stay until the next one.
void scan() {}

// Returning false past the last device is what ends a walk with first and next.
bool describe(int index, qk::UsbDevice *dev) {
  if (index < 0 || static_cast<std::size_t>(index) >= g_bus.layout.size()) return false;
  *dev = g_bus.devices[static_cast<std::size_t>(index)];
  return true;
}

bool first(qk::UsbDevice *dev) { return describe(0, dev); }

bool next(qk::UsbDevice *dev) {
  // The position is found again from ref, so the walk keeps no state of its own: from the second
  // of three devices, index 1, it goes on to index 2.
  const int index = device_index(dev->ref);
  if (index < 0) misuse("walk from a device that is not on the bus", "next");
  return index >= 0 && describe(index + 1, dev);
}

qk::UsbHandle *open(const qk::UsbDevice &dev) {
  const int index = device_index(dev.ref);
  if (index < 0) {
    misuse("open of a device that is not on the bus", "open");
    return nullptr;
  }
  // Two ways to fail: the layout can forbid opening for good, while the token can say that the
  // device is absent at the moment.
  if (g_bus.layout[static_cast<std::size_t>(index)].open_fails) return nullptr;
  if (g_bus.token != nullptr && !g_bus.token->present(index)) return nullptr;
  Handle *h = nullptr;
  {
    std::lock_guard<std::mutex> g(g_bus.m);
    // Growing a deque at its end does not move its elements, so pointers handed out earlier stay
    // valid.
    h = &g_bus.handles.emplace_back();
    h->dev = index;
    h->open = true;
  }
  // Called after the inner block has released the mutex, so the token's code does not run under
  // it.
  if (g_bus.token != nullptr) g_bus.token->opened(index);
  return reinterpret_cast<qk::UsbHandle *>(h);
}

void close(qk::UsbHandle *h) {
  std::lock_guard<std::mutex> g(g_bus.m);
  Handle &handle = checked(h, "close");
  if (handle.claimed) misuse("close with interface 0 still claimed", "close");
  // The entry is only marked closed and stays in the deque, so a second close or a late transfer
  // is still recognised and reported.
  handle.open = false;
  handle.claimed = false;
}

int descriptor(qk::UsbHandle *h) {
  std::lock_guard<std::mutex> g(g_bus.m);
  checked(h, "descriptor");
  return -1;  // no device file behind the fake
}

void detach(qk::UsbHandle *h) {
  std::lock_guard<std::mutex> g(g_bus.m);
  checked(h, "detach");
}

void claim(qk::UsbHandle *h) {
  std::lock_guard<std::mutex> g(g_bus.m);
  Handle &handle = checked(h, "claim");
  if (handle.claimed) misuse("interface 0 claimed twice", "claim");
  handle.claimed = true;
}

void release(qk::UsbHandle *h) {
  std::lock_guard<std::mutex> g(g_bus.m);
  Handle &handle = checked(h, "release");
  if (!handle.claimed) misuse("release of an interface not claimed", "release");
  handle.claimed = false;
}

// The device a transfer goes to, after the checks of every transfer.
int transferring(qk::UsbHandle *h, const char *call) {
  // The mutex covers the checks and the counting, and is released on return, before the token
  // handles the frame.
  std::lock_guard<std::mutex> g(g_bus.m);
  const Handle &handle = checked(h, call);
  if (g_bus.checks.lock_held != nullptr && !g_bus.checks.lock_held()) {
    misuse("transfer without holding the semaphore", call);
  }
  if (!handle.claimed) misuse("transfer without interface 0 claimed", call);
  // Counts attempts, including those just reported as misuse and those the token then fails.
  ++g_bus.transfers;
  return handle.dev;
}

int set_report(qk::UsbHandle *h, qk::ConstFrameSpan frame, int) {
  const int dev = transferring(h, "set_report");
  return g_bus.token->command(dev, frame.data());
}

int get_report(qk::UsbHandle *h, qk::FrameSpan frame, int timeout_ms) {
  const int dev = transferring(h, "get_report");
  unsigned char answer[kFrame] = {};
  const int n = g_bus.token->answer(dev, answer, timeout_ms);
  // An error or an empty answer leaves the caller's frame untouched, and a short one replaces only
  // its beginning: 8 bytes leave the other 56 as they were. More than 64 are cut to 64, but n is
  // returned unchanged.
  if (n > 0) std::memcpy(frame.data(), answer, static_cast<std::size_t>(n > 64 ? 64 : n));
  return n;
}

long now_ns() { return g_bus.token != nullptr ? g_bus.token->now_ns() : 0; }

void pause(unsigned micros) {
  if (g_bus.token != nullptr) g_bus.token->pause(micros);
}

constexpr qk::UsbIo kFakeIo = {
    .scan = scan,
    .scan_once = scan,
    .first = first,
    .next = next,
    .open = open,
    .close = close,
    .descriptor = descriptor,
    .detach = detach,
    .claim = claim,
    .release = release,
    .set_report = set_report,
    .get_report = get_report,
    .now_ns = now_ns,
    .pause = pause,
};

}  // namespace

int install(const Checks &checks) {
  // The checks are set before the table is switched, so the first call through it already reports
  // to them.
  g_bus.checks = checks;
  return qk::use_usb_io(&kFakeIo);
}

void uninstall() { qk::use_usb_io(nullptr); }

void reset(const std::vector<DeviceSpec> &layout, Token *token) {
  if (layout.size() > kMaxDevices) misuse("too many fake devices", "reset");
  // Done before the lock is taken: handle_open locks the same mutex, which is not recursive, and
  // would deadlock below.
  if (handle_open()) misuse("device handle left open", "reset");
  std::lock_guard<std::mutex> g(g_bus.m);
  // Pointers from before this reset are dead from here on.
  g_bus.handles.clear();
  g_bus.layout.assign(layout.begin(), layout.begin() + static_cast<long>(std::min(layout.size(), kMaxDevices)));
  g_bus.token = token;
  g_bus.transfers = 0;
  for (std::size_t i = 0; i < g_bus.layout.size(); ++i) {
    qk::UsbDevice &d = g_bus.devices[i];
    d = {};
    std::strcpy(d.name.bus, "001");
    // Device names count from one: index 0 becomes 001.
    snprintf(d.name.device, sizeof d.name.device, "%03zu", i + 1);
    d.vendor = layout[i].vendor;
    d.product = layout[i].product;
    d.product_string = layout[i].product_string;
    // Points the copy that callers receive back to this element, which is what open and next look
    // up.
    d.ref = &d;
  }
}

unsigned long transfers() {
  std::lock_guard<std::mutex> g(g_bus.m);
  return g_bus.transfers;
}

bool interface_claimed() {
  std::lock_guard<std::mutex> g(g_bus.m);
  for (const Handle &h : g_bus.handles) {
    // Both flags are tested, so closed entries still waiting in the deque do not count.
    if (h.open && h.claimed) return true;
  }
  return false;
}

bool handle_open() {
  std::lock_guard<std::mutex> g(g_bus.m);
  for (const Handle &h : g_bus.handles) {
    if (h.open) return true;
  }
  return false;
}

}  // namespace qkfake

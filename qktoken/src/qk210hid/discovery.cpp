// Discovery, opening and closing of tokens; the PID query and the log-off.
#include <unistd.h>
#include <usb.h>

#include <openssl/crypto.h>

#include <cstring>

#include "internal.h"
#include "qk210hid/device_table.h"
#include "qk210hid/frame.h"
#include "qk210hid/session_key.h"
#include "qk210hid/settings.h"
#include "qk210hid/transport.h"
#include "qktoken.h"

#ifndef QK_VENDOR_ID
#error "QK_VENDOR_ID must be defined by the build"
#endif
#ifndef QK_PRODUCT_ID
#error "QK_PRODUCT_ID must be defined by the build"
#endif

// Exported for callers; discovery compares with the constants themselves,
// whatever these names resolve to.
extern "C" {
const unsigned short QK_VendorID = QK_VENDOR_ID;
const unsigned short QK_ProductID = QK_PRODUCT_ID;
}

namespace qk {
namespace {

constexpr unsigned short kVendorId = QK_VENDOR_ID;
constexpr unsigned short kProductId = QK_PRODUCT_ID;

constexpr std::size_t kPidSize = 4;
constexpr int kInterfaceToDetach = 0;

// The PID query; caller holds the process lock.
int get_pid_locked(int handle, unsigned char pid[kPidSize]) {
  Frame command(cmd::kGetPid);
  Frame response;
  const int rc = exchange(handle, command.data(), response.data());
  if (rc == QK_OK) response.get_data(pid, kPidSize);
  return rc;
}

// The log-off command; caller holds the process lock. With flag non-zero
// it travels in the clear (the transport sends only this frame so).
int log_off_locked(int handle, int flag) {
  Frame command(cmd::kLogOff);
  if (flag != 0) command[kParam1] = 1;
  Frame response;
  return exchange(handle, command.data(), response.data());
}

int close_locked(int handle) {
  QK_DEVICE_ENTRY &e = m_qklist[handle];
  if (e.wOpened != 0 && e.hDevice != nullptr) {
    log_off_locked(handle, 1);  // best effort: the token may be gone
    usb_close(e.hDevice);
    e.hDevice = nullptr;
    e.wOpened = 0;
    e.file = DeviceFile{};
    return QK_OK;
  }
  e.hDevice = nullptr;
  e.wOpened = 0;
  e.file = DeviceFile{};
  return QK_ERR_NOT_OPEN;
}

void close_all_locked() {
  for (int h = 0; h < kMaxEntries; ++h) close_locked(h);
}

bool is_token(const struct usb_device *dev) {
  return dev->descriptor.idVendor == kVendorId && dev->descriptor.idProduct == kProductId;
}

void drop_probe(QK_DEVICE_ENTRY &e) {
  usb_close(e.hDevice);
  e.hDevice = nullptr;
  e.wOpened = 0;
  e.file = DeviceFile{};
}

// Outcome of probing one device with the token's USB identifiers.
enum class Probe { kSkipped, kQueried, kNoLock };

// Probes dev in the first free entry; *rc receives the PID query's code when
// one was made, or the semaphore's error (kNoLock). Enters the token when it
// answers the PID wanted. The session key request and the PID query are
// made under one hold of the semaphore.
Probe probe(struct usb_device *dev, const unsigned char wanted[kPidSize], int *rc) {
  const int index = m_qknum;
  QK_DEVICE_ENTRY &e = m_qklist[index];
  usb_dev_handle *h = usb_open(dev);
  if (h == nullptr) return Probe::kSkipped;
  e.file = adopt_device_file(h, dev);
  e.hDevice = h;
  if (dev->descriptor.iProduct == 0) {
    drop_probe(e);
    return Probe::kSkipped;
  }
  usb_detach_kernel_driver_np(h, kInterfaceToDetach);

  MachineHold machine;
  if (const int locked = machine.acquire()) {
    drop_probe(e);
    *rc = locked;
    return Probe::kNoLock;
  }
  clear_keys(e);
  bool answered = false;
  if (session_key_exchange(index, e.bySessionKey, &answered) == QK_OK) {
    set_channel_key_from_session(e);
  } else {
    clear_keys(e);
    if (answered) {
      // A QK210 whose session key we cannot unwrap (no transport key): it
      // cannot be used, so it is passed over like a device that fails.
      drop_probe(e);
      return Probe::kSkipped;
    }
  }

  unsigned char pid[kPidSize] = {};
  *rc = get_pid_locked(index, pid);
  if (*rc != QK_OK || std::memcmp(pid, wanted, kPidSize) != 0) {
    clear_keys(e);
    drop_probe(e);
    return Probe::kQueried;
  }
  e.pDevice = dev;
  // Released after the entry is complete: a child forked meanwhile by another
  // thread sees only whole entries below the count.
  __atomic_store_n(&m_qknum, m_qknum + 1, __ATOMIC_RELEASE);
  drop_probe(e);
  return Probe::kQueried;
}

void scan_buses() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  sleep(1);  // tokens that were just plugged in show up on the second scan
  usb_find_devices();
}

}  // namespace
}  // namespace qk

// Walks the buses in libusb's order. Once 32 tokens are entered the walk
// stops: later devices are not opened at all.
extern "C" int QK_Find(const unsigned char pid[4], int *count) {
  if (pid == nullptr || count == nullptr) return QK_ERR_INVALID_PARAMETER;
  qk::settings_ensure_loaded();
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  *count = 0;
  m_qknum = 0;
  qk::close_all_locked();
  for (QK_DEVICE_ENTRY &e : m_qklist) {
    qk::clear_keys(e);  // the new discovery renews every session key
    e.pDevice = nullptr;
  }
  qk::scan_buses();

  int rc = QK_ERR_OPEN_FAILED;
  for (struct usb_bus *bus = usb_busses; bus != nullptr; bus = bus->next) {
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (m_qknum == kMaxEntries) break;
      if (!qk::is_token(dev)) continue;
      // Without the semaphore no other device can be probed either.
      if (qk::probe(dev, pid, &rc) == qk::Probe::kNoLock) return rc;
      *count = m_qknum;
    }
  }
  if (rc == QK_OK) return QK_OK;
  return m_qknum == 0 ? QK_ERR_INVALID_PARAMETER : rc;
}

extern "C" int QK_Open(int index, int *handle, const unsigned char pid[4]) {
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  if (index < 0 || index >= m_qknum || pid == nullptr || handle == nullptr) {
    return QK_ERR_OPEN_FAILED;
  }
  QK_DEVICE_ENTRY &e = m_qklist[index];
  if (e.hDevice != nullptr) usb_close(e.hDevice);  // opened twice: do not leak the first
  e.file = qk::DeviceFile{};
  e.hDevice = usb_open(e.pDevice);
  if (e.hDevice == nullptr) {
    e.wOpened = 0;
    *handle = -1;
    return QK_ERR_OPEN_FAILED;
  }
  e.file = qk::adopt_device_file(e.hDevice, e.pDevice);
  unsigned char value[qk::kPidSize] = {};
  if (qk::get_pid_locked(index, value) != QK_OK || std::memcmp(value, pid, qk::kPidSize) != 0) {
    usb_close(e.hDevice);
    e.hDevice = nullptr;
    e.wOpened = 0;
    e.file = qk::DeviceFile{};
    return QK_ERR_INVALID_PARAMETER;
  }
  e.wOpened = 1;
  *handle = index;
  return QK_OK;
}

extern "C" int QK_CloseHandle(int handle) {
  if (!qk::handle_in_table(handle)) return QK_ERR_OPEN_FAILED;
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  return qk::close_locked(handle);
}

// Inside a transaction of the calling thread it closes nothing.
extern "C" void CloseAllDevice(void) {
  qk::ExclusiveGuard guard;
  if (guard.error() == 0) qk::close_all_locked();
}

extern "C" int QK_GetPID(int handle, unsigned char pid[4]) {
  if (!qk::handle_in_table(handle)) return QK_ERR_OPEN_FAILED;
  if (pid == nullptr) return QK_ERR_INVALID_PARAMETER;
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  return qk::get_pid_locked(handle, pid);
}

extern "C" int QK_LogOff(int handle, int flag) {
  if (!qk::handle_in_table(handle)) return QK_ERR_OPEN_FAILED;
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  return qk::log_off_locked(handle, flag);
}

// Discovery, opening and closing of tokens; the PID query and the log-off.
#include <cstring>

#include "internal.h"
#include "qk210hid/device_table.h"
#include "qk210hid/frame.h"
#include "qk210hid/probe.h"
#include "qk210hid/rescan.h"
#include "qk210hid/settings.h"
#include "qk210hid/transport.h"
#include "qk210hid/usb_io.h"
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

// The log-off command; caller holds the process lock. With flag non-zero
// it travels in the clear (the transport sends only this frame so).
int log_off_locked(int handle, int flag) {
  Frame command(cmd::kLogOff);
  if (flag != 0) command[kParam1] = 1;
  Frame response;
  return exchange(handle, command, response);
}

int close_locked(int handle) {
  QK_DEVICE_ENTRY &e = m_qklist[handle];
  if (e.wOpened == 0 || e.hDevice == nullptr) {
    forget_device(e);
    return QK_ERR_NOT_OPEN;
  }
  log_off_locked(handle, 1);  // best effort: the token may be gone
  close_device(e);
  return QK_OK;
}

void close_all_locked() {
  for (int h = 0; h < kMaxEntries; ++h) close_locked(h);
}

// Probes dev in the first free entry and enters the token when it answers
// the PID wanted; *rc receives the PID query's code when one was made. The
// session key request and the PID query are made under one hold of the
// semaphore. Returns 0, or the semaphore's error: then nothing was asked.
int probe(const UsbDevice &dev, const unsigned char wanted[kPidSize], int *rc) {
  const int index = m_qknum;
  QK_DEVICE_ENTRY &e = m_qklist[index];
  if (open_for_probe(dev, e) != Opened::kOk) return QK_OK;

  const ProbeResult found = probe_token(index);
  if (found.lock_rc != 0) {
    close_device(e);
    return found.lock_rc;
  }
  if (!found.pid_queried) {
    // A QK210 whose session key we cannot unwrap (no transport key): it
    // cannot be used, so it is passed over like a device that fails.
    close_device(e);
    return QK_OK;
  }
  *rc = found.pid_rc;
  if (*rc != QK_OK || std::memcmp(found.pid, wanted, kPidSize) != 0) {
    clear_keys(e);
    close_device(e);
    return QK_OK;
  }
  e.entered = true;
  e.facts = facts_of_probe(found);
  // Released after the entry is complete: a child forked meanwhile by another
  // thread sees only whole entries below the count.
  __atomic_store_n(&m_qknum, m_qknum + 1, __ATOMIC_RELEASE);
  close_device(e);
  return QK_OK;
}

}  // namespace

int close_without_log_off(int handle) {
  if (!handle_in_table(handle)) return QK_ERR_NOT_OPEN;
  ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  QK_DEVICE_ENTRY &e = m_qklist[handle];
  if (e.wOpened == 0 || e.hDevice == nullptr) {
    forget_device(e);
    return QK_ERR_NOT_OPEN;
  }
  close_device(e);
  return QK_OK;
}

void empty_table_locked() {
  m_qknum = 0;
  close_all_locked();
  for (QK_DEVICE_ENTRY &e : m_qklist) forget_token(e);  // the next discovery renews every session key
}

}  // namespace qk

// Walks the buses in libusb's order. Once 32 tokens are entered the walk
// stops: later devices are not opened at all.
extern "C" int QK_Find(const unsigned char pid[4], int *count) {
  if (pid == nullptr || count == nullptr) return QK_ERR_INVALID_PARAMETER;
  qk::settings_ensure_loaded();
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  *count = 0;
  qk::empty_table_locked();
  qk::usb_io().scan();

  int rc = QK_ERR_OPEN_FAILED;
  for (const qk::UsbDevice &dev : qk::ScannedDevices()) {
    if (m_qknum == qk::kMaxEntries) break;
    if (!qk::is_token(dev)) continue;
    // Without the semaphore no other device can be probed either.
    if (const int lock_rc = qk::probe(dev, pid, &rc)) return lock_rc;
    *count = m_qknum;
  }
  // A device that cannot be used does not hide the tokens found: once one
  // is entered the walk succeeded, whatever the last probe gave.
  if (rc == QK_OK || m_qknum > 0) return QK_OK;
  return QK_ERR_INVALID_PARAMETER;
}

extern "C" int QK_Open(int index, int *handle, const unsigned char pid[4]) {
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  if (index < 0 || index >= m_qknum || pid == nullptr || handle == nullptr) {
    return QK_ERR_OPEN_FAILED;
  }
  QK_DEVICE_ENTRY &e = m_qklist[index];
  // An entry the programs' discovery dropped (its device is gone) has none.
  if (!e.entered) return QK_ERR_OPEN_FAILED;
  // Opened twice: the first handle is not leaked.
  if (e.hDevice != nullptr) qk::close_device(e);
  e.hDevice = qk::usb_io().open(e.device);
  if (e.hDevice == nullptr) {
    *handle = -1;
    return QK_ERR_OPEN_FAILED;
  }
  e.file = qk::adopt_device_file(e.hDevice, e.device);
  uint8_t value[qk::kPidSize] = {};
  if (qk::get_pid_locked(index, value) != QK_OK || std::memcmp(value, pid, qk::kPidSize) != 0) {
    qk::close_device(e);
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
  return qk::get_pid_locked(handle, qk::PidSpan(pid, qk::kPidSize));
}

extern "C" int QK_LogOff(int handle, int flag) {
  if (!qk::handle_in_table(handle)) return QK_ERR_OPEN_FAILED;
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  return qk::log_off_locked(handle, flag);
}

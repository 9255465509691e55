#include "qk210hid/probe.h"

#include "internal.h"
#include "qk210hid/device_file.h"
#include "qk210hid/session_key.h"
#include "qk210hid/transport.h"
#include "qk210hid/usb_io.h"
#include "qktoken.h"

namespace qk {
namespace {

constexpr unsigned short kVendorId = QK_VENDOR_ID;
constexpr unsigned short kProductId = QK_PRODUCT_ID;

// A PID answer carries nothing but the PID: under a wrong channel key the
// bytes around it unwrap to noise.
bool only_pid_in(const Frame &answer) {
  for (std::size_t i = kCodeByte + 1; i < kFrameSize; ++i) {
    const bool pid_byte = i >= kDataOffset && i < kDataOffset + kPidSize;
    if (!pid_byte && answer[i] != 0) return false;
  }
  return true;
}

}  // namespace

// The build's constants themselves, whatever the exported names resolve to.
bool is_token(const struct usb_device *dev) {
  return dev->descriptor.idVendor == kVendorId && dev->descriptor.idProduct == kProductId;
}

Opened open_for_probe(struct usb_device *dev, QK_DEVICE_ENTRY &e) {
  usb_dev_handle *h = usb_io().open(dev);
  if (h == nullptr) return Opened::kCannotOpen;
  e.file = adopt_device_file(h, dev);
  e.hDevice = h;
  if (dev->descriptor.iProduct == 0) {
    close_device(e);
    return Opened::kNoProductString;
  }
  return Opened::kOk;
}

void close_device(QK_DEVICE_ENTRY &e) {
  usb_io().close(e.hDevice);
  forget_device(e);
}

ProbeResult probe_token(int index) {
  QK_DEVICE_ENTRY &e = m_qklist[index];
  usb_io().detach(e.hDevice);

  ProbeResult r;
  MachineHold machine;  // the session key request and the PID query in one hold
  if ((r.lock_rc = machine.acquire()) != 0) return r;
  clear_keys(e);
  r.key_rc = session_key_exchange(index, e.bySessionKey, &r.answered_key);
  if (r.key_rc == QK_OK) {
    set_channel_key_from_session(e);
  } else {
    clear_keys(e);
    // Without its session key a QK210 cannot be asked anything.
    if (r.answered_key) return r;
  }
  r.pid_queried = true;
  Frame answer;
  r.pid_rc = query_locked(index, cmd::kGetPid, answer);
  if (r.pid_rc == QK_OK) {
    answer.get_data(r.pid, kPidSize);
    r.pid_answer_clean = only_pid_in(answer);
  }
  return r;
}

int query_locked(int handle, uint8_t code, Frame &response) {
  Frame command(code);
  return exchange(handle, command, response);
}

int get_pid_locked(int handle, PidSpan pid) {
  Frame response;
  const int rc = query_locked(handle, cmd::kGetPid, response);
  if (rc == QK_OK) response.get_data(pid.data(), kPidSize);
  return rc;
}

}  // namespace qk

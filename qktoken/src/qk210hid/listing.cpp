// The list of every device with the tokens' USB identifiers: what each is,
// and why it cannot be used when it cannot. The probe is discovery's; only
// the reading of its outcome is the listing's own.
#include <errno.h>
#include <usb.h>

#include <cstring>

#include "internal.h"
#include "qk210hid/command.h"
#include "qk210hid/device_table.h"
#include "qk210hid/probe.h"
#include "qk210hid/settings.h"
#include "qk210hid/usb_io.h"
#include "qktoken.h"

static_assert(sizeof(struct qk_token_info) == QK_TOKEN_INFO_SIZE,
              "struct qk_token_info must keep its size");

namespace qk {
namespace {

// Every device is probed in the first entry; the table is empty meanwhile.
constexpr int kProbeEntry = 0;

// Names on Linux are three digits; a longer one is cut, never overrun.
template <std::size_t N>
void copy_name(char (&out)[N], const char *name) {
  const std::size_t n = strnlen(name, N - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
}

// usbfs refuses transfers on a descriptor that libusb could open only for
// reading; the open itself fails when not even that is allowed.
bool refused_access(int rc) { return rc == -EPERM || rc == -EACCES; }

void classify(const ProbeResult &r, qk_token_info &info) {
  const bool qk210 = r.answered_key;
  if (refused_access(r.key_rc) || (r.pid_queried && refused_access(r.pid_rc))) {
    info.state = QK_TOKEN_NO_ACCESS;
    info.code = refused_access(r.key_rc) ? r.key_rc : r.pid_rc;
    return;
  }
  if (r.key_rc > 0) info.model = QK_MODEL_QK10;  // it answered 0xA0 with a refusal
  if (qk210) info.model = QK_MODEL_QK210;
  if (!r.pid_queried) {
    info.state = QK_TOKEN_NO_TRANSPORT_KEY;
    info.code = r.key_rc;
  } else if (r.pid_rc < 0) {
    info.state = QK_TOKEN_NO_ANSWER;
    info.code = r.pid_rc;
  } else if (r.pid_rc > 0) {
    // A QK210 that refuses so plain a query did not understand its frame.
    info.state = qk210 ? QK_TOKEN_KEY_MISMATCH : QK_TOKEN_PID_REFUSED;
    info.code = r.pid_rc;
  } else if (qk210 && !r.pid_answer_clean) {
    info.state = QK_TOKEN_KEY_MISMATCH;
  } else {
    info.state = QK_TOKEN_USABLE;
    std::memcpy(info.pid, r.pid, kPidSize);
    info.have |= QK_INFO_PID;
  }
}

// The serial number and the version of a token that answers in the clear or
// through a working channel.
void read_identity(qk_token_info &info) {
  Frame serial;
  if (query_locked(kProbeEntry, cmd::kGetHsn, serial) == QK_OK) {
    serial.get_data(info.serial, kSerialSize);
    info.have |= QK_INFO_SERIAL;
  }
  Frame version;
  if (query_locked(kProbeEntry, cmd::kCosVersion, version) == QK_OK) {
    info.version = version_from_bytes(version.data() + kDataOffset);
    info.have |= QK_INFO_VERSION;
  }
}

// Returns 0, or the semaphore's error (then info says nothing of the device).
int describe(struct usb_device *dev, const struct usb_bus *bus, qk_token_info &info) {
  std::memset(&info, 0, sizeof info);
  copy_name(info.bus, bus->dirname);
  copy_name(info.device, dev->filename);
  QK_DEVICE_ENTRY &e = m_qklist[kProbeEntry];
  errno = 0;
  switch (open_for_probe(dev, e)) {
    case Opened::kCannotOpen:
      info.state = QK_TOKEN_NO_ACCESS;
      info.code = errno != 0 ? -errno : QK_ERR_OPEN_FAILED;
      return QK_OK;
    case Opened::kNoProductString:
      info.state = QK_TOKEN_NO_PRODUCT_STRING;
      return QK_OK;
    case Opened::kOk:
      break;
  }
  MachineHold machine;  // one hold from the session key request to the version
  const int locked = machine.acquire();
  if (locked == 0) {
    classify(probe_token(kProbeEntry), info);
    if (info.state == QK_TOKEN_USABLE || info.state == QK_TOKEN_PID_REFUSED) read_identity(info);
  }
  clear_keys(e);
  close_device(e);
  return locked;
}

}  // namespace

int list_devices(struct qk_token_info *list, int max, int *count) {
  settings_ensure_loaded();
  ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  empty_table_locked();
  struct usb_bus *busses = usb_io().scan();
  int found = 0;
  for (struct usb_bus *bus = busses; bus != nullptr; bus = bus->next) {
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (!is_token(dev)) continue;
      if (found < max) {
        // Without the semaphore no other device can be asked either.
        if (const int rc = describe(dev, bus, list[found])) return rc;
      }
      ++found;
    }
  }
  *count = found;
  return QK_OK;
}

}  // namespace qk

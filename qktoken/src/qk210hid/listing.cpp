// The list of every device with the tokens' USB identifiers: what each is,
// and why it cannot be used when it cannot. The probe and the reading of its
// outcome are discovery's (probe.cpp).
#include "internal.h"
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
constexpr unsigned kIdentity = QK_INFO_SERIAL | QK_INFO_VERSION;

}  // namespace

int list_devices(struct qk_token_info *list, int max, int *count) {
  settings_ensure_loaded();
  ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  empty_table_locked();
  usb_io().scan();
  int found = 0;
  for (const UsbDevice &dev : ScannedDevices()) {
    if (!is_token(dev)) continue;
    if (found < max) {
      // Without the semaphore no other device can be asked either.
      if (const int rc = describe_device(dev, kProbeEntry, kIdentity, false, list[found])) return rc;
    }
    ++found;
  }
  *count = found;
  return QK_OK;
}

}  // namespace qk

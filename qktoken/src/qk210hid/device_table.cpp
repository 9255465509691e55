/*
 * Holds the process's device table and the small steps that change an entry. Discovery fills
 * entries and opening reuses them, so forgetting is split in two: one step drops only the open
 * handle, the other wipes keys and token facts. After fork only the first is applied, which leaves
 * the child's entered tokens usable.
 */
#include "qk210hid/device_table.h"

#include <unistd.h>

#include <cstring>

#include "internal.h"
#include "qk210hid/secret_pages.h"
#include "wiped.h"

namespace {

// The alignment also rounds the size up, so no other variable shares these pages.
struct alignas(qk::kSecretPageAlign) TablePages {
  QK_DEVICE_ENTRY entries[qk::kMaxEntries];
};
TablePages g_table_pages;
const qk::ExcludedFromCoreDumps g_table_excluded(&g_table_pages, sizeof g_table_pages);

}  // namespace

QK_DEVICE_ENTRY (&m_qklist)[qk::kMaxEntries] = g_table_pages.entries;
int m_qknum;

namespace qk {

bool has_channel_key(const QK_DEVICE_ENTRY &e) {
  for (unsigned char b : e.byChannelKey) {
    if (b != 0) return true;
  }
  return false;
}

// K1, K2 of the session key, then K1 again.
void set_channel_key_from_session(QK_DEVICE_ENTRY &e) {
  // The session key must be set first; the schedule is built last, from the finished bytes.
  std::memcpy(e.byChannelKey, e.bySessionKey, kSessionKeySize);
  std::memcpy(e.byChannelKey + kSessionKeySize, e.bySessionKey, kDesBlock);
  e.schedule.set(e.byChannelKey);
}

void clear_keys(QK_DEVICE_ENTRY &e) {
  wipe(e.bySessionKey, sizeof e.bySessionKey);
  wipe(e.byChannelKey, sizeof e.byChannelKey);
  e.schedule.wipe();
}

namespace {

// Decimal digits only, 1 to max.
bool parse_number(const char *text, unsigned max, unsigned *out) {
  unsigned v = 0;
  if (*text == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // Testing at each digit stops long input before v can overflow.
    if (v > max) return false;
  }
  *out = v;
  return v > 0;
}

}  // namespace

bool usb_address(const DeviceName &n, unsigned *bus, unsigned *device) {
  return parse_number(n.bus, kMaxUsbBus, bus) && parse_number(n.device, kMaxUsbDevice, device);
}

void forget_device(QK_DEVICE_ENTRY &e) {
  e.hDevice = nullptr;
  e.wOpened = 0;
  e.file = DeviceFile{};
}

void forget_token(QK_DEVICE_ENTRY &e) {
  clear_keys(e);
  e.device = UsbDevice{};
  e.entered = false;
  e.facts = TokenFacts{};
}

void drop_inherited_entries() {
  for (QK_DEVICE_ENTRY &e : m_qklist) {
    if (e.hDevice == nullptr) continue;
    // Closes the bare descriptor; the inherited USB handle is not used.
    if (still_open(e.file)) close(e.file.fd);
    forget_device(e);
  }
}

}  // namespace qk

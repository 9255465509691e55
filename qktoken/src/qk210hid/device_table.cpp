#include "qk210hid/device_table.h"

#include "qk210hid/secret_pages.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <cstring>

namespace {

struct alignas(qk::kSecretPageAlign) TablePages {
  QK_DEVICE_ENTRY entries[kMaxEntries];
};
TablePages g_table_pages;
const qk::ExcludedFromCoreDumps g_table_excluded(&g_table_pages, sizeof g_table_pages);

}  // namespace

QK_DEVICE_ENTRY (&m_qklist)[kMaxEntries] = g_table_pages.entries;
int m_qknum;

namespace qk {

bool has_channel_key(const QK_DEVICE_ENTRY &e) {
  for (unsigned char b : e.byChannelKey) {
    if (b != 0) return true;
  }
  return false;
}

void set_channel_key_from_session(QK_DEVICE_ENTRY &e) {
  std::memcpy(e.byChannelKey, e.bySessionKey, 16);
  std::memcpy(e.byChannelKey + 16, e.bySessionKey, 8);
  channel_schedule_set(e.schedule, e.byChannelKey);
}

void clear_keys(QK_DEVICE_ENTRY &e) {
  OPENSSL_cleanse(e.bySessionKey, sizeof e.bySessionKey);
  OPENSSL_cleanse(e.byChannelKey, sizeof e.byChannelKey);
  channel_schedule_wipe(e.schedule);
}

void drop_inherited_entries() {
  for (QK_DEVICE_ENTRY &e : m_qklist) {
    if (e.hDevice == nullptr) continue;
    if (still_open(e.file)) close(e.file.fd);
    e.hDevice = nullptr;
    e.wOpened = 0;
    e.file = DeviceFile{};
  }
}

}  // namespace qk

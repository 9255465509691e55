// The library's settings, read once per process with the library's table of
// keys (common/library_settings.cpp) and kept on pages that core dumps leave
// out.
#include "qk210hid/settings.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include "internal.h"
#include "library_settings.h"
#include "protocol.h"
#include "qk210hid/secret_pages.h"
#include "qktoken.h"
#include "wiped.h"

namespace qk {
namespace {

namespace lib = qkcommon::library_settings;
using qkcommon::settings::Fault;
using qkcommon::settings::Problem;

static_assert(lib::kTransportKey == QK_SETTING_TRANSPORT_KEY && lib::kDefaultUserPin == QK_SETTING_DEFAULT_USER_PIN &&
              lib::kLockTimeout == QK_SETTING_LOCK_TIMEOUT && lib::kLockScope == QK_SETTING_LOCK_SCOPE);

struct Settings {
  int status;
  int bad_line;
  unsigned present;
  unsigned flags;  // QK_SETTINGS_READABLE_BY_OTHERS
  unsigned char default_user_pin[kPinSize];
  int lock_timeout;
  lib::LockScope lock_scope;
};

// The transport key and the settings (the default user PIN among them), on
// pages of their own that core dumps leave out. All zero until loaded.
struct alignas(kSecretPageAlign) SettingsPages {
  unsigned char transport_key[kTransportKeySize];
  Settings settings;
};
SettingsPages g_pages;
const ExcludedFromCoreDumps g_pages_excluded(&g_pages, sizeof g_pages);
Settings &g_settings = g_pages.settings;
pthread_once_t g_settings_once = PTHREAD_ONCE_INIT;

// Parsed values before they are accepted: a file is taken whole or not at all.
struct Parsed {
  Wiped<kTransportKeySize> transport_key;
  Wiped<kPinSize> default_user_pin;
  lib::Values values{.transport_key = transport_key.span(), .default_user_pin = default_user_pin.span()};
};

void accept(const lib::Values &v) {
  g_settings.present = v.present;
  if (v.present & QK_SETTING_TRANSPORT_KEY) {
    std::memcpy(g_CommPassword, v.transport_key.data(), sizeof g_CommPassword);
  }
  if (v.present & QK_SETTING_DEFAULT_USER_PIN) {
    std::memcpy(g_settings.default_user_pin, v.default_user_pin.data(), kPinSize);
  }
  g_settings.lock_timeout = v.lock_timeout;
  g_settings.lock_scope = v.lock_scope;
  if (v.lock_scope == lib::LockScope::kToken) g_settings.flags |= QK_SETTINGS_LOCK_SCOPE_TOKEN;
  g_settings.status = QK_SETTINGS_LOADED;
}

// The reader's fault as qk_GetSettingsStatus tells it.
int status_of(const Fault &f) {
  switch (f.problem) {
    case Problem::kNone: return QK_SETTINGS_LOADED;
    case Problem::kNotFound: return QK_SETTINGS_NOT_FOUND;
    case Problem::kOpenFailed:
    case Problem::kNotRegular:
    case Problem::kReadFailed: return QK_SETTINGS_UNREADABLE;
    case Problem::kForeignOwner:
    case Problem::kBadMode: return QK_SETTINGS_BAD_PERMISSIONS;
    case Problem::kTooLarge: return QK_SETTINGS_TOO_LARGE;
    default: return QK_SETTINGS_BAD_LINE;
  }
}

void load() {
  g_settings.lock_timeout = lib::kDefaultLockTimeout;
  Parsed p;
  struct stat st {};
  const Fault fault = lib::read(p.values, st);
  g_settings.status = status_of(fault);
  if (g_settings.status == QK_SETTINGS_BAD_LINE) g_settings.bad_line = fault.line;
  if (!fault) accept(p.values);
  // Read all the same, but others can read the keys: say so.
  const bool read = S_ISREG(st.st_mode) && g_settings.status != QK_SETTINGS_BAD_PERMISSIONS;
  if (read && (st.st_mode & S_IROTH)) g_settings.flags |= QK_SETTINGS_READABLE_BY_OTHERS;
}

}  // namespace

}  // namespace qk

unsigned char (&g_CommPassword)[qk::kTransportKeySize] = qk::g_pages.transport_key;

namespace qk {

void settings_ensure_loaded() { pthread_once(&g_settings_once, load); }

bool settings_have_transport_key() {
  settings_ensure_loaded();
  return (g_settings.present & QK_SETTING_TRANSPORT_KEY) != 0;
}

int settings_lock_timeout() {
  settings_ensure_loaded();
  return g_settings.lock_timeout;
}

bool settings_lock_per_token() {
  settings_ensure_loaded();
  return g_settings.lock_scope == lib::LockScope::kToken;
}

bool settings_default_user_pin(std::span<uint8_t, kPinSize> out) {
  settings_ensure_loaded();
  if (!(g_settings.present & QK_SETTING_DEFAULT_USER_PIN)) return false;
  std::memcpy(out.data(), g_settings.default_user_pin, kPinSize);
  return true;
}

}  // namespace qk

extern "C" int qk_GetSettingsStatus(int *line, unsigned int *present) {
  qk::settings_ensure_loaded();
  if (line != nullptr) {
    *line = qk::g_settings.status == QK_SETTINGS_BAD_LINE ? qk::g_settings.bad_line : 0;
  }
  if (present != nullptr) *present = qk::g_settings.present | qk::g_settings.flags;
  return qk::g_settings.status;
}

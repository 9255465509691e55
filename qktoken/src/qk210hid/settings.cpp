// The settings file: lines "transport_key = <32 hex digits>",
// "default_user_pin = <16 hex digits>" and "lock_timeout = <seconds>", '#'
// comments and blank lines. Its
// path is $QKTOKEN_CONF, else the build's default under sysconfdir. Like ssh
// with its keys, a file that group or others may write, or that belongs to
// someone other than root or us, is refused: it could hand us a key.
#include "qk210hid/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "hex.h"
#include "internal.h"
#include "protocol.h"
#include "qk210hid/secret_pages.h"
#include "qktoken.h"
#include "wiped.h"

#ifndef QKTOKEN_DEFAULT_CONF
#error "QKTOKEN_DEFAULT_CONF must name the default settings file"
#endif

namespace qk {
namespace {

constexpr std::size_t kMaxFileSize = 8192;  // read into a fixed buffer, no heap
constexpr std::string_view kTransportKeyName = "transport_key";
constexpr std::string_view kDefaultPinName = "default_user_pin";
constexpr std::string_view kLockTimeoutName = "lock_timeout";
constexpr int kDefaultLockTimeout = 60;
constexpr int kMaxLockTimeout = 3600;

struct Settings {
  int status;
  int bad_line;
  unsigned present;
  unsigned flags;  // QK_SETTINGS_READABLE_BY_OTHERS
  unsigned char default_user_pin[kPinSize];
  int lock_timeout;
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
  unsigned present = 0;
  Wiped<kTransportKeySize> transport_key;
  Wiped<kPinSize> default_user_pin;
  int lock_timeout = kDefaultLockTimeout;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// substr() may throw; these only narrow a view whose bounds are known.
std::string_view head(std::string_view s, std::size_t n) {
  return std::string_view(s.data(), n < s.size() ? n : s.size());
}
std::string_view after(std::string_view s, std::size_t pos) {
  return pos < s.size() ? std::string_view(s.data() + pos + 1, s.size() - pos - 1)
                        : std::string_view();
}

// Exactly 2 * out.size() hexadecimal digits.
bool parse_hex_value(std::string_view text, std::span<uint8_t> out) {
  return text.size() == 2 * out.size() && parse_hex(text.data(), out);
}

// Decimal seconds, 1 to kMaxLockTimeout, digits only.
bool parse_seconds(std::string_view text, int *out) {
  if (text.empty() || text.size() > 4) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > kMaxLockTimeout) return false;
  *out = v;
  return true;
}

// One line; false when it is neither blank, a comment nor a valid setting.
// A setting given twice is refused too: which one was meant is unclear.
bool parse_line(std::string_view line, Parsed &p) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return true;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = trim(head(line, eq));
  const std::string_view value = trim(after(line, eq));
  if (name == kTransportKeyName && !(p.present & QK_SETTING_TRANSPORT_KEY)) {
    if (!parse_hex_value(value, p.transport_key.span())) return false;
    p.present |= QK_SETTING_TRANSPORT_KEY;
    return true;
  }
  if (name == kDefaultPinName && !(p.present & QK_SETTING_DEFAULT_USER_PIN)) {
    if (!parse_hex_value(value, p.default_user_pin.span())) return false;
    p.present |= QK_SETTING_DEFAULT_USER_PIN;
    return true;
  }
  if (name == kLockTimeoutName && !(p.present & QK_SETTING_LOCK_TIMEOUT)) {
    if (!parse_seconds(value, &p.lock_timeout)) return false;
    p.present |= QK_SETTING_LOCK_TIMEOUT;
    return true;
  }
  return false;
}

void accept(const Parsed &p) {
  g_settings.present = p.present;
  if (p.present & QK_SETTING_TRANSPORT_KEY) {
    std::memcpy(g_CommPassword, p.transport_key.data(), sizeof g_CommPassword);
  }
  if (p.present & QK_SETTING_DEFAULT_USER_PIN) {
    std::memcpy(g_settings.default_user_pin, p.default_user_pin.data(), kPinSize);
  }
  g_settings.lock_timeout = p.lock_timeout;
  g_settings.status = QK_SETTINGS_LOADED;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

void parse_file(std::string_view text) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  Parsed p;
  int number = 1;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = head(text, end);
    if (!parse_line(line, p)) {
      g_settings.status = QK_SETTINGS_BAD_LINE;
      g_settings.bad_line = number;
      return;
    }
    if (end == std::string_view::npos) break;
    text = after(text, end);
    ++number;
  }
  accept(p);
}

bool trusted(const struct stat &st) {
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == 0 || st.st_uid == geteuid();
}

constexpr ssize_t kReadFailed = -1;
constexpr ssize_t kTooLarge = -2;

// Reads the whole file into buf; kReadFailed on a read error, kTooLarge when
// it does not fit (it may grow while we read).
ssize_t read_all(int fd, char *buf, std::size_t size) {
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + have, size - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kReadFailed;
    }
    if (n == 0) return static_cast<ssize_t>(have);
    have += static_cast<std::size_t>(n);
    if (have == size) {
      char probe;
      const ssize_t more = read(fd, &probe, 1);
      if (more < 0) return kReadFailed;
      return more == 0 ? static_cast<ssize_t>(have) : kTooLarge;
    }
  }
}

const char *settings_path() {
  // Not taken from the environment of a set-id program.
  const char *env = secure_getenv("QKTOKEN_CONF");
  return (env != nullptr && env[0] != '\0') ? env : QKTOKEN_DEFAULT_CONF;
}

void read_and_parse(int fd, const struct stat &st) {
  if (st.st_size > static_cast<off_t>(kMaxFileSize)) {
    g_settings.status = QK_SETTINGS_TOO_LARGE;
    return;
  }
  Wiped<kMaxFileSize> buf;
  auto *text = reinterpret_cast<char *>(buf.data());
  const ssize_t n = read_all(fd, text, buf.size());
  if (n >= 0) {
    parse_file(std::string_view(text, static_cast<std::size_t>(n)));
  } else {
    g_settings.status = n == kTooLarge ? QK_SETTINGS_TOO_LARGE : QK_SETTINGS_UNREADABLE;
  }
}

void load() {
  g_settings.status = QK_SETTINGS_NOT_FOUND;
  g_settings.lock_timeout = kDefaultLockTimeout;
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer; only
  // a regular file is read.
  const int fd = open(settings_path(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    g_settings.status = errno == ENOENT ? QK_SETTINGS_NOT_FOUND : QK_SETTINGS_UNREADABLE;
    return;
  }
  // Checked on the open descriptor, so the file judged is the file read.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    g_settings.status = QK_SETTINGS_UNREADABLE;
  } else if (!trusted(st)) {
    g_settings.status = QK_SETTINGS_BAD_PERMISSIONS;
  } else {
    read_and_parse(fd, st);
    // Loaded all the same, but others can read the keys: say so.
    if (st.st_mode & S_IROTH) g_settings.flags |= QK_SETTINGS_READABLE_BY_OTHERS;
  }
  close(fd);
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

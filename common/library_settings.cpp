// The library's table of keys and the rules of its file. Built into the
// library too: nothing here allocates.
#include "library_settings.h"

#include <stdlib.h>

#include "hex.h"
#include "wiped.h"

#ifndef QKTOKEN_DEFAULT_CONF
#error "QKTOKEN_DEFAULT_CONF must name the default settings file"
#endif

namespace qkcommon::inline QK_COMMON_COPY::library_settings {
namespace {

constexpr std::size_t kMaxFileSize = 8192;  // read into a fixed buffer, no heap
constexpr int kMaxLockTimeout = 3600;
constexpr std::size_t kMaxSecondsDigits = 4;

// The record must be the Values that read() hands to settings::read_file(), since the cast checks
// nothing.
Values &values_of(void *record) { return *static_cast<Values *>(record); }

// Exactly 2 * out.size() hexadecimal digits.
bool parse_hex_value(std::string_view text, std::span<uint8_t> out) {
  // The length is checked first because a string_view need not end in a zero, which is what would
  // stop qk::parse_hex() on a shorter text.
  return text.size() == 2 * out.size() && qk::parse_hex(text.data(), out);
}

// Decimal seconds, 1 to kMaxLockTimeout, digits only.
bool parse_seconds(std::string_view text, int &out) {
  // At most four digits keep v at 9999 or less, so it cannot overflow. "0060" gives 60, while
  // "00060" is refused for its length.
  if (text.size() > kMaxSecondsDigits) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Empty text also ends here, with v still 0. On refusal `out` keeps its earlier value.
  if (v < 1 || v > kMaxLockTimeout) return false;
  out = v;
  return true;
}

bool set_transport_key(std::string_view text, void *record) {
  Values &v = values_of(record);
  // A bad digit can leave the key partly overwritten; the present bit is set only after a full
  // parse.
  if (!parse_hex_value(text, v.transport_key)) return false;
  v.present |= kTransportKey;
  return true;
}

bool set_default_user_pin(std::string_view text, void *record) {
  Values &v = values_of(record);
  if (!parse_hex_value(text, v.default_user_pin)) return false;
  v.present |= kDefaultUserPin;
  return true;
}

bool set_lock_timeout(std::string_view text, void *record) {
  Values &v = values_of(record);
  if (!parse_seconds(text, v.lock_timeout)) return false;
  v.present |= kLockTimeout;
  return true;
}

bool set_lock_scope(std::string_view text, void *record) {
  Values &v = values_of(record);
  // The match is exact and case-sensitive, so "Token" is refused.
  if (text == "machine") {
    v.lock_scope = LockScope::kMachine;
  } else if (text == "token") {
    v.lock_scope = LockScope::kToken;
  } else {
    return false;
  }
  v.present |= kLockScope;
  return true;
}

// Each entry pairs a key with the wording of its accepted values and its setter. The wording
// repeats limits such as kMaxLockTimeout by hand, so both must change together.
constexpr settings::Key kKeys[] = {
    {"transport_key", "32 hexadecimal digits", set_transport_key},
    {"default_user_pin", "16 hexadecimal digits", set_default_user_pin},
    {"lock_timeout", "a whole number of seconds from 1 to 3600", set_lock_timeout},
    {"lock_scope", "machine or token", set_lock_scope},
};

}  // namespace

const settings::Table kTable{kKeys};

const settings::FileRules kRules{
    .max_size = kMaxFileSize,
    .refused_mode = S_IWGRP | S_IWOTH,
    .owner_us_or_root = true,
    .byte_order_mark = true,
    .trailing_comments = false,
};

const char *path() {
  // secure_getenv gives null in a set-user-ID program, which therefore uses the default path, as
  // do an unset and an empty variable.
  const char *env = secure_getenv("QKTOKEN_CONF");
  return (env != nullptr && env[0] != '\0') ? env : QKTOKEN_DEFAULT_CONF;
}

settings::Fault read(Values &values, struct stat &st) {
  // The buffer has the same size as kRules.max_size, so the two limits stay in step.
  qk::Wiped<kMaxFileSize> buffer;
  const std::span<char> text(reinterpret_cast<char *>(buffer.data()), buffer.size());
  return settings::read_file(path(), kRules, text, kTable, &values, &st);
}

}  // namespace qkcommon::inline QK_COMMON_COPY::library_settings

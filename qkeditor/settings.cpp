// Reading and checking the editor's settings file.
//
// Format: one `name = value` per line; blank lines and lines whose first
// non-blank character is `#` are ignored. Blanks around the name and the value
// are dropped, so a key text cannot begin or end with a blank. Every setting
// must appear exactly once.

#include "settings.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hex.h"
#include "settings_file.h"

namespace {

namespace conf = qkcommon::settings;

constexpr std::string_view kFileName = "qkeditor.conf";
// Far more than six settings with comments need; a bigger file is not ours.
constexpr std::size_t kMaxFileSize = 16384;

enum class Form { kHexDigits, kPrintable };

bool is_printable(char c) { return c >= 0x20 && c <= 0x7E; }

// Stores a value of the field's fixed length and form, NUL-terminated.
template <Form kForm, auto kField>
bool store(std::string_view value, void *record) {
  char *field = static_cast<EditorSettings *>(record)->*kField;
  using Field = std::remove_reference_t<decltype(std::declval<EditorSettings &>().*kField)>;
  constexpr std::size_t kLength = std::extent_v<Field> - 1;
  if (value.size() != kLength) return false;
  for (char c : value) {
    if (!(kForm == Form::kHexDigits ? qk::hex_value(c) >= 0 : is_printable(c))) return false;
  }
  std::memcpy(field, value.data(), kLength);
  field[kLength] = '\0';
  return true;
}

constexpr conf::Key kKeys[] = {
    {"product_id", "8 hexadecimal digits", store<Form::kHexDigits, &EditorSettings::product_id>, true},
    {"so_pin", "16 hexadecimal digits", store<Form::kHexDigits, &EditorSettings::so_pin>, true},
    {"user_pin", "16 hexadecimal digits", store<Form::kHexDigits, &EditorSettings::user_pin>, true},
    {"default_user_pin", "16 hexadecimal digits", store<Form::kHexDigits, &EditorSettings::default_user_pin>,
     true},
    {"hmac_key", "exactly 32 printable characters", store<Form::kPrintable, &EditorSettings::hmac_key>, true},
    {"key", "exactly 16 printable characters", store<Form::kPrintable, &EditorSettings::key>, true},
};
constexpr conf::Table kTable{kKeys};

// A file that someone else could change would let them choose the token and
// the PINs the editor sends, so it must be the caller's (or root's) and
// writable by its owner only, as ssh insists for its keys.
constexpr conf::FileRules kRules{
    .max_size = kMaxFileSize,
    .refused_mode = S_IWGRP | S_IWOTH,
    .owner_us_or_root = true,
    .byte_order_mark = false,
    .trailing_comments = false,
};

const char *non_empty_env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

bool find_settings_path(std::string &path, std::FILE *err) {
  if (const char *explicit_path = non_empty_env("QKEDITOR_CONF")) {
    path = explicit_path;
    return true;
  }
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory
  // rules say.
  if (const char *config_home = non_empty_env("XDG_CONFIG_HOME"); config_home && config_home[0] == '/') {
    path = std::string(config_home) + "/" + std::string(kFileName);
    return true;
  }
  if (const char *home = non_empty_env("HOME")) {
    path = std::string(home) + "/.config/" + std::string(kFileName);
    return true;
  }
  std::fprintf(err, "qkeditor: no settings file: set QKEDITOR_CONF or HOME\n");
  return false;
}

bool load_settings(const std::string &path, EditorSettings &settings, std::FILE *err) {
  EditorSettings parsed{};
  std::array<char, kMaxFileSize> buffer;
  const conf::Fault fault = conf::read_file(path.c_str(), kRules, buffer, kTable, &parsed);
  if (fault) {
    std::fprintf(err, "qkeditor: %s\n", conf::message(path, kRules, kTable, fault).c_str());
  } else {
    settings = parsed;
  }
  wipe_settings(parsed);
  return !fault;
}

void wipe_settings(EditorSettings &settings) { explicit_bzero(&settings, sizeof settings); }

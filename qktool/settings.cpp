/*
 * Finds the settings file from the environment, has the shared settings reader parse it against a
 * table with the one key "pid", and reports the outcome. read_settings_file() returns any fault as
 * data, while load_settings() turns it into a usage failure. A missing file, or no folder to look
 * in, gives settings without a PID.
 */
#include "settings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <string_view>
#include <utility>

#include "exit_status.h"
#include "hex.h"
#include "settings_file.h"

namespace qktool {
namespace {

namespace conf = qkcommon::settings;

constexpr std::size_t kMaxSize = 4096;  // a file this size is not ours
constexpr std::size_t kPidDigits = 8;

const char *non_empty_env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
std::string settings_path() {
  if (const char *config = non_empty_env("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::string(config) + "/qktool.conf";
  }
  if (const char *home = non_empty_env("HOME")) return std::string(home) + "/.config/qktool.conf";
  return {};
}

// The table's setter for "pid"; record is the ToolSettings that read_settings_file() hands to the
// reader. The value must be exactly 8 hexadecimal digits, which chosen_pid() relies on when it
// converts the text: "1a2b3c4d" is kept as written, "1a2b3c4" is refused.
bool set_pid(std::string_view value, void *record) {
  if (value.size() != kPidDigits) return false;
  for (char c : value) {
    if (qk::hex_value(c) < 0) return false;
  }
  static_cast<ToolSettings *>(record)->pid = std::string(value);
  return true;
}

constexpr conf::Key kKeys[] = {{"pid", "8 hexadecimal digits", set_pid}};
constexpr conf::Table kTable{kKeys};

// Someone who could change the file would choose the token we talk to.
constexpr conf::FileRules kRules{
    .max_size = kMaxSize,
    .refused_mode = S_IWGRP | S_IWOTH,
    .owner_us_or_root = true,
    .byte_order_mark = false,
    .trailing_comments = false,
};

}  // namespace

ToolSettingsFile read_settings_file() {
  ToolSettingsFile file;
  ToolSettings &s = file.settings;
  s.path = settings_path();
  if (s.path.empty()) return file;
  std::array<char, kMaxSize> buffer;
  file.fault = conf::read_file(s.path.c_str(), kRules, buffer, kTable, &s);
  // Must come before the fault is cleared, since the fault is what tells that there is no file.
  file.found = file.fault.problem != conf::Problem::kNotFound;
  if (!file.found) file.fault = {};
  if (file.fault) file.message = conf::message(s.path, kRules, kTable, file.fault);
  return file;
}

ToolSettings load_settings() {
  ToolSettingsFile file = read_settings_file();
  if (file.fault) usage_error(file.message);
  return std::move(file.settings);
}

}  // namespace qktool

// Lines "name = value", '#' comments and blank lines. The file names no
// secret; like the library's own settings it must be a regular file that
// group and others cannot write, owned by root or by us, since it decides
// which devices the module talks to and which part of their data it writes.
#include "module_settings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "hex.h"
#include "settings_file.h"
#include "trace.h"

#ifndef QKTOKEN_PKCS11_DEFAULT_CONF
#error "QKTOKEN_PKCS11_DEFAULT_CONF must name the default settings file"
#endif

namespace qkp11 {
namespace {

namespace conf = qkcommon::settings;

constexpr std::size_t kMaxFileSize = 4096;
constexpr unsigned kDataAreaSize = 6144;
constexpr unsigned kMinStoreSize = 512;   // two banks of 256 bytes
constexpr std::size_t kPidDigits = 8;
constexpr char kEnvName[] = "QKTOKEN_PKCS11_CONF";

// The settings parser hands the record through as an untyped pointer; it must be the
// ModuleSettings given to parse_text() or read_file().
ModuleSettings &settings_of(void *record) { return *static_cast<ModuleSettings *>(record); }

// The exact length check comes first: it keeps the eight characters and the closing zero within
// the nine bytes of pid_text. The digits keep the case they were written in.
bool parse_pid(std::string_view value, void *record) {
  if (value.size() != kPidDigits) return false;
  for (char c : value) {
    if (qk::hex_value(c) < 0) return false;
  }
  char *out = settings_of(record).pid_text;
  std::memcpy(out, value.data(), kPidDigits);
  out[kPidDigits] = '\0';
  return true;
}

// from_chars skips no blanks, takes no sign here and reports overflow through ec. The test of end
// refuses trailing text: "512x" stops at the x.
bool parse_unsigned(std::string_view value, unsigned &out) {
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc() && end == value.data() + value.size();
}

// The range is not judged here, because it depends on store_size too, which may come later;
// check_region() sees both.
bool parse_offset(std::string_view value, void *record) {
  return parse_unsigned(value, settings_of(record).store.offset);
}
bool parse_size(std::string_view value, void *record) {
  return parse_unsigned(value, settings_of(record).store.size);
}

bool parse_debug(std::string_view value, void *record) {
  if (trace::parse_target(value) == trace::Target::kInvalid) return false;
  settings_of(record).debug = value;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Serial numbers of 16 hexadecimal digits, separated by commas (and blanks).
bool parse_serials(std::string_view value, void *record) {
  // Collected apart, so a bad item leaves the record's list as it was.
  std::vector<Serial> serials;
  for (;;) {
    // Without a comma, substr() takes all that remains, which is the last item.
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    Serial serial{};
    // Eight bytes need 16 digits. An empty item fails here too, so a trailing comma refuses the
    // whole value.
    if (item.size() != 2 * serial.size() || !qk::parse_hex(item.data(), serial)) return false;
    serials.push_back(serial);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  settings_of(record).serials = std::move(serials);
  return true;
}

// The offset is tested before the subtraction, which therefore cannot wrap as a sum of two large
// values could. The defaults just fit: 3072 <= 6144 - 3072. With offset 4096 only 2048 bytes
// remain, so a size of 3072 is refused.
bool valid_region(const StoreRegion &r) {
  return r.size >= kMinStoreSize && r.size % 2 == 0 && r.offset <= kDataAreaSize &&
         r.size <= kDataAreaSize - r.offset;
}

bool check_region(void *record, const conf::RecordLines &lines, conf::Fault &fault) {
  if (valid_region(settings_of(record).store)) return true;
  // Either setting can be at fault, so the later of the two lines is reported.
  fault.line = std::max(lines.of("store_offset"), lines.of("store_size"));
  // Static because the fault carries only a pointer to the text, which conf::message() reads after
  // this function has returned.
  static const std::string what = "the store region must lie inside the " + std::to_string(kDataAreaSize) +
                                  "-byte data area and hold two banks: store_size even and at least " +
                                  std::to_string(kMinStoreSize);
  fault.what = what.c_str();
  return false;
}

// Only pid is marked as required; the other settings keep the defaults of ModuleSettings when
// absent.
constexpr conf::Key kKeys[] = {
    {"pid", "8 hexadecimal digits", parse_pid, true},
    {"store_offset", "a decimal number of bytes", parse_offset},
    {"store_size", "a decimal number of bytes", parse_size},
    {"serials", "serial numbers of 16 hexadecimal digits separated by commas", parse_serials},
    {"debug", "0, 1 or an absolute path", parse_debug},
};
constexpr conf::Table kTable{kKeys, check_region};

constexpr conf::FileRules kRules{
    .max_size = kMaxFileSize,
    .refused_mode = S_IWGRP | S_IWOTH,
    .owner_us_or_root = true,
    .byte_order_mark = false,
    .trailing_comments = false,
};

}  // namespace

const char *module_settings_path() {
  // secure_getenv() gives null in a set-user-ID program, so its caller cannot choose the file
  // there. An empty value counts as unset.
  const char *env = secure_getenv(kEnvName);
  return (env != nullptr && env[0] != '\0') ? env : QKTOKEN_PKCS11_DEFAULT_CONF;
}

bool parse_module_settings(std::string_view text, ModuleSettings &out) {
  ModuleSettings parsed;
  // A fault converts to true. Parsing into a local record leaves out untouched then.
  if (conf::parse_text(text, kRules, kTable, &parsed)) return false;
  out = parsed;
  return true;
}

SettingsStatus load_module_settings(ModuleSettings &out, std::string *problem) {
  const char *path = module_settings_path();
  ModuleSettings parsed;
  std::array<char, kMaxFileSize> buffer;
  const conf::Fault fault = conf::read_file(path, kRules, buffer, kTable, &parsed);
  // Tested before the general case, since a missing file is no error: it leaves *problem unset and
  // lets the module start without tokens.
  if (fault.problem == conf::Problem::kNotFound) return SettingsStatus::kNotFound;
  if (fault) {
    if (problem != nullptr) *problem = conf::message(path, kRules, kTable, fault);
    return SettingsStatus::kRefused;
  }
  out = parsed;
  return SettingsStatus::kLoaded;
}

}  // namespace qkp11

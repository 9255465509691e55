// Lines "name = value", '#' comments and blank lines. The file names no
// secret; like the library's own settings it must be a regular file that
// group and others cannot write, owned by root or by us, since it decides
// which devices the module talks to and which part of their data it writes.
#include "module_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#ifndef QKTOKEN_PKCS11_DEFAULT_CONF
#error "QKTOKEN_PKCS11_DEFAULT_CONF must name the default settings file"
#endif

namespace qkp11 {
namespace {

constexpr std::size_t kMaxFileSize = 4096;
constexpr unsigned kDataAreaSize = 6144;
constexpr unsigned kMinStoreSize = 512;   // two banks of 256 bytes
constexpr char kEnvName[] = "QKTOKEN_PKCS11_CONF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool parse_pid(std::string_view value, char out[9]) {
  if (value.size() != 8) return false;
  for (char c : value) {
    if (!is_hex(c)) return false;
  }
  std::memcpy(out, value.data(), 8);
  out[8] = '\0';
  return true;
}

bool parse_unsigned(std::string_view value, unsigned &out) {
  if (value.empty()) return false;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc() && end == value.data() + value.size();
}

struct Seen {
  bool pid = false, offset = false, size = false;
};

bool parse_line(std::string_view line, ModuleSettings &out, Seen &seen) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return true;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = trim(line.substr(0, eq));
  const std::string_view value = trim(line.substr(eq + 1));
  auto once = [](bool &flag) { return !std::exchange(flag, true); };
  if (name == "pid") return once(seen.pid) && parse_pid(value, out.pid_text);
  if (name == "store_offset") return once(seen.offset) && parse_unsigned(value, out.store.offset);
  if (name == "store_size") return once(seen.size) && parse_unsigned(value, out.store.size);
  return false;
}

bool valid_region(const StoreRegion &r) {
  return r.size >= kMinStoreSize && r.size % 2 == 0 && r.offset <= kDataAreaSize &&
         r.size <= kDataAreaSize - r.offset;
}

bool trusted(const struct stat &st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == 0 || st.st_uid == geteuid();
}

const char *settings_path() {
  const char *env = secure_getenv(kEnvName);
  return (env != nullptr && env[0] != '\0') ? env : QKTOKEN_PKCS11_DEFAULT_CONF;
}

}  // namespace

bool parse_module_settings(std::string_view text, ModuleSettings &out) {
  ModuleSettings parsed;
  Seen seen;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!parse_line(text.substr(0, end), parsed, seen)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!seen.pid || !valid_region(parsed.store)) return false;
  out = parsed;
  return true;
}

SettingsStatus load_module_settings(ModuleSettings &out) {
  // O_NONBLOCK: a FIFO in its place must not hang the application.
  const int fd = open(settings_path(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? SettingsStatus::kNotFound : SettingsStatus::kRefused;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !trusted(st)) {
    close(fd);
    return SettingsStatus::kRefused;
  }
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return SettingsStatus::kRefused;
  }
  // One byte more than allowed tells a file that is too large.
  char buf[kMaxFileSize + 1];
  const std::size_t n = std::fread(buf, 1, sizeof buf, file);
  const bool whole = !std::ferror(file) && n < sizeof buf;
  std::fclose(file);
  return whole && parse_module_settings(std::string_view(buf, n), out) ? SettingsStatus::kLoaded
                                                                        : SettingsStatus::kRefused;
}

}  // namespace qkp11

#include "settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "exit_status.h"

namespace qktool {
namespace {

constexpr std::size_t kMaxSize = 4096;  // a file this size is not ours
constexpr std::string_view kBlanks = " \t\r";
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

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool hex_digits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

[[noreturn]] void refuse(const std::string &path, int line, const std::string &what) {
  usage_error(path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what);
}

// Someone who could change the file would choose the token we talk to.
void check_ownership(const struct stat &st, const std::string &path) {
  if (!S_ISREG(st.st_mode)) refuse(path, 0, "not a regular file");
  if (st.st_uid != geteuid() && st.st_uid != 0) refuse(path, 0, "owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(path, 0, "writable by group or others; make it writable by its owner only (chmod go-w)");
  }
}

std::string read_all(int fd, const std::string &path) {
  std::string text;
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(path, 0, std::strerror(errno));
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxSize) refuse(path, 0, "too large for a settings file");
  }
}

void parse_line(std::string_view line, int number, ToolSettings &s) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) refuse(s.path, number, "expected 'name = value'");
  const std::string_view name = trim(line.substr(0, eq));
  const std::string_view value = trim(line.substr(eq + 1));
  // An unknown name is not echoed: it could be a secret put in the wrong file.
  if (name != "pid") refuse(s.path, number, "unknown setting; the only setting is pid");
  if (s.pid) refuse(s.path, number, "'pid' is set twice");
  if (value.size() != kPidDigits || !hex_digits(value)) {
    refuse(s.path, number, "'pid' must be 8 hexadecimal digits");
  }
  s.pid = std::string(value);
}

}  // namespace

ToolSettings load_settings() {
  ToolSettings s;
  s.path = settings_path();
  if (s.path.empty()) return s;
  const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return s;
  if (fd < 0) refuse(s.path, 0, std::strerror(errno));
  struct stat st {};
  std::string text;
  try {
    if (fstat(fd, &st) != 0) refuse(s.path, 0, std::strerror(errno));
    check_ownership(st, s.path);
    text = read_all(fd, s.path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  int number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    ++number;
    const auto end = rest.find('\n');
    parse_line(rest.substr(0, end), number, s);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return s;
}

}  // namespace qktool

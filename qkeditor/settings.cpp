// Reading and checking the editor's settings file.
//
// Format: one `name = value` per line; blank lines and lines whose first
// non-blank character is `#` are ignored. Blanks around the name and the value
// are dropped, so a key text cannot begin or end with a blank. Every setting
// must appear exactly once.

#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kFileName = "qkeditor.conf";
// Far more than six settings with comments need; a bigger file is not ours.
constexpr std::size_t kMaxFileSize = 16384;

enum class Form { kHexDigits, kPrintable };

struct Rule {
  std::string_view name;
  Form form;
  std::size_t length;
  char *(*field)(EditorSettings &);
};

const std::array<Rule, 6> kRules{{
    {"product_id", Form::kHexDigits, 8, [](EditorSettings &s) { return s.product_id; }},
    {"so_pin", Form::kHexDigits, 16, [](EditorSettings &s) { return s.so_pin; }},
    {"user_pin", Form::kHexDigits, 16, [](EditorSettings &s) { return s.user_pin; }},
    {"default_user_pin", Form::kHexDigits, 16,
     [](EditorSettings &s) { return s.default_user_pin; }},
    {"hmac_key", Form::kPrintable, 32, [](EditorSettings &s) { return s.hmac_key; }},
    {"key", Form::kPrintable, 16, [](EditorSettings &s) { return s.key; }},
}};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsPrintable(char c) { return c >= 0x20 && c <= 0x7E; }

bool HasForm(std::string_view value, const Rule &rule) {
  if (value.size() != rule.length) return false;
  for (char c : value) {
    if (!(rule.form == Form::kHexDigits ? IsHexDigit(c) : IsPrintable(c))) return false;
  }
  return true;
}

// A name that is not a setting is never echoed: the line could be a secret.
std::string UnknownSettingText() {
  std::string text = "unknown setting; the settings are";
  for (const Rule &rule : kRules) text.append(" ").append(rule.name);
  return text;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

const Rule *FindRule(std::string_view name) {
  for (const Rule &rule : kRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

class Reporter {
 public:
  Reporter(const std::string &path, std::FILE *err) : path_(path), err_(err) {}

  bool File(const char *what) const {
    std::fprintf(err_, "qkeditor: %s: %s\n", path_.c_str(), what);
    return false;
  }
  bool Line(int line, const std::string &what) const {
    std::fprintf(err_, "qkeditor: %s:%d: %s\n", path_.c_str(), line, what.c_str());
    return false;
  }

 private:
  const std::string &path_;
  std::FILE *err_;
};

std::string Quoted(std::string_view name) {
  // Built by appending: GCC 12 at -O3 misreads "'" + std::string as overlapping copies.
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.append(1, '\'').append(name).append(1, '\'');
  return quoted;
}

std::string FormText(const Rule &rule) {
  const std::string count = std::to_string(rule.length);
  return rule.form == Form::kHexDigits ? count + " hexadecimal digits"
                                       : "exactly " + count + " printable characters";
}

class Parser {
 public:
  Parser(EditorSettings &settings, const Reporter &report)
      : settings_(settings), report_(report) {}

  bool ParseLine(int number, std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') return true;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals)).empty()) {
      return report_.Line(number, "expected 'name = value'");
    }
    const std::string_view name = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    const Rule *rule = FindRule(name);
    if (rule == nullptr) {
      return report_.Line(number, UnknownSettingText());
    }
    const auto index = static_cast<std::size_t>(rule - kRules.data());
    if (seen_on_line_[index] != 0) {
      return report_.Line(number, Quoted(name) + " is set twice (first on line " +
                                      std::to_string(seen_on_line_[index]) + ")");
    }
    if (value.empty()) return report_.Line(number, Quoted(name) + " has no value");
    if (!HasForm(value, *rule)) {
      return report_.Line(number, Quoted(name) + " must be " + FormText(*rule));
    }
    char *field = rule->field(settings_);
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
    seen_on_line_[index] = number;
    return true;
  }

  bool CheckComplete() const {
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      if (seen_on_line_[i] == 0) {
        const std::string what = Quoted(kRules[i].name) + " is not set";
        return report_.File(what.c_str());
      }
    }
    return true;
  }

 private:
  EditorSettings &settings_;
  const Reporter &report_;
  std::array<int, kRules.size()> seen_on_line_{};
};

// A file that someone else could change would let them choose the token and
// the PINs the editor sends, so it must be the caller's (or root's) and
// writable by its owner only, as ssh insists for its keys.
bool CheckOwnership(const struct stat &st, const Reporter &report) {
  if (!S_ISREG(st.st_mode)) return report.File("not a regular file");
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return report.File("owned by another user; the settings file must be yours or root's");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return report.File("writable by group or others; make it writable by its owner only "
                       "(chmod go-w)");
  }
  return true;
}

class FileBuffer {
 public:
  ~FileBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
  char *data() { return bytes_.data(); }
  static constexpr std::size_t capacity() { return kMaxFileSize; }

 private:
  std::array<char, kMaxFileSize> bytes_{};
};

// Reads the whole file; false when it does not fit or cannot be read.
bool ReadAll(int fd, FileBuffer &buffer, std::size_t &size, const Reporter &report) {
  size = 0;
  for (;;) {
    char *at = buffer.data() + size;
    const std::size_t room = FileBuffer::capacity() - size;
    char probe = 0;
    const ssize_t n = room > 0 ? read(fd, at, room) : read(fd, &probe, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return report.File(std::strerror(errno));
    if (n == 0) return true;
    if (room == 0) return report.File("too large for a settings file");
    size += static_cast<std::size_t>(n);
  }
}

bool ParseAll(std::string_view text, Parser &parser) {
  int number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!parser.ParseLine(number, line)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.CheckComplete();
}

const char *NonEmptyEnv(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

bool FindSettingsPath(std::string &path, std::FILE *err) {
  if (const char *explicit_path = NonEmptyEnv("QKEDITOR_CONF")) {
    path = explicit_path;
    return true;
  }
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory
  // rules say.
  if (const char *config_home = NonEmptyEnv("XDG_CONFIG_HOME"); config_home && config_home[0] == '/') {
    path = std::string(config_home) + "/" + std::string(kFileName);
    return true;
  }
  if (const char *home = NonEmptyEnv("HOME")) {
    path = std::string(home) + "/.config/" + std::string(kFileName);
    return true;
  }
  std::fprintf(err, "qkeditor: no settings file: set QKEDITOR_CONF or HOME\n");
  return false;
}

bool LoadSettings(const std::string &path, EditorSettings &settings, std::FILE *err) {
  const Reporter report(path, err);
  // O_NONBLOCK: a FIFO must not hang the open; it is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return report.File(std::strerror(errno));

  // Checked on the open file, so the file cannot be swapped in between.
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 ? CheckOwnership(st, report) : report.File(std::strerror(errno));
  FileBuffer buffer;
  std::size_t size = 0;
  ok = ok && ReadAll(fd, buffer, size, report);
  close(fd);

  EditorSettings parsed{};
  Parser parser(parsed, report);
  ok = ok && ParseAll(std::string_view(buffer.data(), size), parser);
  if (ok) settings = parsed;
  WipeSettings(parsed);
  return ok;
}

void WipeSettings(EditorSettings &settings) { explicit_bzero(&settings, sizeof settings); }

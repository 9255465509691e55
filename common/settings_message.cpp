// The texts of the reader's faults: one wording for every product, each with
// the place and, where there is one, the next step. Programs only: the
// library reports a status and prints nothing.
#include <string.h>

#include <cstdio>

#include "settings_file.h"

namespace qkcommon::inline QK_COMMON_COPY::settings {
namespace {

constexpr mode_t kReadableByOthers = S_IRGRP | S_IROTH;

std::string quoted(std::string_view name) {
  std::string q;
  q.reserve(name.size() + 2);
  q.append(1, '\'').append(name).append(1, '\'');
  return q;
}

std::string error_text(int error) {
  char buf[128];
  return strerror_r(error, buf, sizeof buf);
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

// The names of the table: the unknown one is never echoed, it could be a
// secret put on the wrong line.
std::string unknown_key(const Table &table) {
  if (table.keys.size() == 1) return "unknown setting; the only setting is " + std::string(table.keys[0].name);
  std::string text = "unknown setting; the settings are";
  for (const Key &key : table.keys) text.append(" ").append(key.name);
  return text;
}

// Tells what others may do with the file and the chmod that stops it.
std::string bad_mode(const std::string &path, const FileRules &rules, mode_t mode) {
  if ((rules.refused_mode & kReadableByOthers) != 0) {
    return "readable or writable by others (mode " + octal(mode) + "); make it private (chmod 600 " + path + ")";
  }
  return "writable by group or others (mode " + octal(mode) +
         "); make it writable by its owner only (chmod go-w " + path + ")";
}

std::string section_name(const Table &table) { return "[" + std::string(table.section) + "]"; }

std::string what_is_wrong(const std::string &path, const FileRules &rules, const Table &table, const Fault &f) {
  const std::string name = f.key != nullptr ? quoted(f.key->name) : std::string();
  switch (f.problem) {
    case Problem::kNone: return "no fault";
    case Problem::kNotFound:
    case Problem::kOpenFailed:
    case Problem::kReadFailed: return error_text(f.error);
    case Problem::kNotRegular: return "not a regular file";
    case Problem::kForeignOwner: return "owned by another user; the settings file must be yours or root's";
    case Problem::kBadMode: return bad_mode(path, rules, f.mode);
    case Problem::kTooLarge:
      return "too large for a settings file (more than " + std::to_string(rules.max_size) + " bytes)";
    case Problem::kByteOrderMark: return "begins with a byte-order mark; save it as plain text without one";
    case Problem::kNoEquals: return "expected 'name = value'";
    case Problem::kUnknownKey: return unknown_key(table);
    case Problem::kDuplicate: return name + " is set twice (first on line " + std::to_string(f.first_line) + ")";
    case Problem::kNoValue: return name + " has no value";
    case Problem::kBadValue: return name + " must be " + std::string(f.key->form);
    case Problem::kBadSection: return "expected a section header " + section_name(table);
    case Problem::kOutsideSection: return "setting outside of a section; begin with " + section_name(table);
    case Problem::kUnknownSection: return "unknown section; the only section is " + section_name(table);
    case Problem::kMissing: return name + " is not set";
    case Problem::kInvalid: return f.what != nullptr ? f.what : "the settings do not fit together";
  }
  return "unknown fault";
}

}  // namespace

std::string message(const std::string &path, const FileRules &rules, const Table &table, const Fault &fault) {
  std::string place = path;
  if (fault.line > 0) place += ":" + std::to_string(fault.line);
  if (fault.line > 0 && fault.column > 0) place += ":" + std::to_string(fault.column);
  return place + ": " + what_is_wrong(path, rules, table, fault);
}

}  // namespace qkcommon::inline QK_COMMON_COPY::settings

// The one reader of the project's settings files: the library's, the PKCS#11
// module's, qktool's, the editor's and the simulator's tokens file.
//
// A product gives the rules its file must meet and its table of keys (name,
// form, parser into the product's record); the reader opens the file without
// blocking, takes a regular file only, checks owner, mode and size, parses
// `name = value` lines and reports the first fault with its line and column.
// The core allocates nothing, throws nothing and prints nothing, so the
// library reads its settings with it too; the texts of the faults come from
// settings_message.cpp, which programs alone link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The library builds its own copy of the reader (QK_COMMON_COPY=library). An
// inline namespace per copy keeps the two apart in the object files: the
// PKCS#11 module links the static library beside the programs' copy and gets
// two readers, never one name defined twice (inline functions included).
#ifndef QK_COMMON_COPY
#define QK_COMMON_COPY programs
#endif

namespace qkcommon::inline QK_COMMON_COPY::settings {

// What the file itself must be; each product keeps the rules it always had.
struct FileRules {
  std::size_t max_size;      // a larger file is refused
  mode_t refused_mode;       // permission bits the file may not have
  bool owner_us_or_root;     // refuse a file that belongs to anyone else
  bool byte_order_mark;      // accept (and skip) a UTF-8 byte-order mark
  bool trailing_comments;    // '#' ends the text of any line, not only a line of its own
};

// One setting of a product's table. parse reads a value (never empty) into
// the product's record; false when the value is not of the form.
struct Key {
  std::string_view name;
  std::string_view form;  // completes "'name' must be ..."
  bool (*parse)(std::string_view value, void *record);
  bool required = false;
};

// The most keys a table may hold (the reader keeps their lines in place).
inline constexpr std::size_t kMaxKeys = 16;

enum class Problem : unsigned char {
  kNone,
  // The file.
  kNotFound,      // no such file: products decide whether that is a fault
  kOpenFailed,    // errno in Fault::error
  kNotRegular,
  kForeignOwner,
  kBadMode,       // the mode in Fault::mode
  kTooLarge,
  kReadFailed,    // errno in Fault::error
  // A line.
  kByteOrderMark,
  kNoEquals,
  kUnknownKey,
  kDuplicate,     // Fault::first_line: where the key was set before
  kNoValue,
  kBadValue,
  kBadSection,
  kOutsideSection,
  kUnknownSection,
  // A record as a whole (line 0, or the line of its section header).
  kMissing,
  kInvalid,       // the product's check failed: its text in Fault::what
};

struct Fault {
  Problem problem = Problem::kNone;
  int line = 0;            // 1-based; 0: the file or record as a whole
  int column = 0;          // 1-based byte in the line; 0: none
  int first_line = 0;
  int error = 0;
  mode_t mode = 0;
  const Key *key = nullptr;   // kDuplicate, kNoValue, kBadValue, kMissing
  const char *what = nullptr; // kInvalid

  explicit operator bool() const { return problem != Problem::kNone; }
};

// Where each key of a record was set, for the checks that look at several.
struct RecordLines {
  int record = 0;  // line of the section header; 0 in a file without sections
  std::span<const Key> keys;
  std::span<const int> key_lines;  // 0: not set

  // The line of key `name`, or 0.
  int of(std::string_view name) const;
};

struct Table {
  std::span<const Key> keys;
  // Runs once all lines of a record are read: false with fault.what (and
  // fault.line, where one line is to blame) set. May be null.
  bool (*check)(void *record, const RecordLines &lines, Fault &fault) = nullptr;
  // A file of sections: the one section name allowed, and the record each
  // section fills (add_section appends one to the product's records). Empty:
  // the whole file is one record.
  std::string_view section = {};
  void *(*add_section)(void *records) = nullptr;
};

// Parses the text of a file into target (the record, or for a file of
// sections the product's records). Values go into target as they are read:
// a product that takes a file whole or not at all parses into a record of
// its own and keeps it only without a fault.
Fault parse_text(std::string_view text, const FileRules &rules, const Table &table, void *target);

// Opens path (without blocking on a FIFO or device), checks it against rules,
// reads it into buffer (at least rules.max_size bytes, wiped before the
// return) and parses it. st, when given, receives the file's status as
// checked on the open descriptor.
Fault read_file(const char *path, const FileRules &rules, std::span<char> buffer, const Table &table,
                void *target, struct stat *st = nullptr);

// "<path>:<line>:<column>: what is wrong" (the place as far as known). Never
// shows a value or an unknown name: either could be a secret in the wrong
// place.
std::string message(const std::string &path, const FileRules &rules, const Table &table, const Fault &fault);

}  // namespace qkcommon::inline QK_COMMON_COPY::settings

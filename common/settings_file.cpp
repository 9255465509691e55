// The reader's core: no allocation, no exception, no output (the library
// runs it). Views are narrowed by hand, never with substr(), which may throw.
#include "settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "wiped.h"

namespace qkcommon::inline QK_COMMON_COPY::settings {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr mode_t kPermissionBits = 07777;

// Counting '\r' as blank lets files with CRLF line ends parse: the lines are split at '\n' alone,
// so the '\r' is still there to be trimmed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A stretch of one line: [begin, end) as offsets into it.
struct Span {
  std::size_t begin, end;
  bool empty() const { return begin == end; }
  int column() const { return static_cast<int>(begin) + 1; }
};

// A stretch of blanks alone collapses to begin == end at its old end, so callers test empty()
// afterwards.
Span trimmed(std::string_view line, Span s) {
  while (s.begin < s.end && is_blank(line[s.begin])) ++s.begin;
  while (s.end > s.begin && is_blank(line[s.end - 1])) --s.end;
  return s;
}

std::string_view text_of(std::string_view line, Span s) {
  return std::string_view(line.data() + s.begin, s.end - s.begin);
}

// The offset of c in line[s), or s.end.
std::size_t find_in(std::string_view line, Span s, char c) {
  std::size_t i = s.begin;
  while (i < s.end && line[i] != c) ++i;
  return i;
}

Fault fault_at(Problem problem, int line, int column, const Key *key = nullptr) {
  Fault f;
  f.problem = problem;
  f.line = line;
  f.column = column;
  f.key = key;
  return f;
}

// Walks the lines of one file and fills the records.
class Parser {
 public:
  Parser(const FileRules &rules, const Table &table, void *target)
      : rules_(rules), table_(table), target_(target) {
    if (table_.section.empty()) begin_record(target_, 0);
  }

  bool line(std::string_view text, int number);
  // Ends the last record.
  bool finish() { return record_ == nullptr || end_record(); }

  Fault fault;

 private:
  bool fail(Problem problem, int number, int column, const Key *key = nullptr) {
    fault = fault_at(problem, number, column, key);
    return false;
  }
  bool section(std::string_view line, Span s, int number);
  bool setting(std::string_view line, Span s, int number);
  void begin_record(void *record, int number) {
    record_ = record;
    record_line_ = number;
    key_lines_.fill(0);
  }
  bool end_record();
  // index is the key's place in the table and also its slot in key_lines_.
  const Key *find(std::string_view name, std::size_t &index) const {
    for (index = 0; index < table_.keys.size(); ++index) {
      if (table_.keys[index].name == name) return &table_.keys[index];
    }
    return nullptr;
  }

  const FileRules &rules_;
  const Table &table_;
  void *target_;
  void *record_ = nullptr;  // null before the first section header
  int record_line_ = 0;
  std::array<int, kMaxKeys> key_lines_{};
};

bool Parser::line(std::string_view text, int number) {
  Span s{0, text.size()};
  // The comment is cut before trimming, so the blanks in front of '#' go too. Under this rule no
  // value can contain '#'.
  if (rules_.trailing_comments) s.end = find_in(text, s, '#');
  s = trimmed(text, s);
  if (s.empty() || text[s.begin] == '#') return true;
  if (!table_.section.empty() && text[s.begin] == '[') return section(text, s, number);
  return setting(text, s, number);
}

bool Parser::section(std::string_view line, Span s, int number) {
  // The shortest header accepted here has three characters, as in "[x]"; "[]" is a bad section,
  // while "[ ]" passes and fails the name comparison below.
  if (s.end - s.begin < 3 || line[s.end - 1] != ']') {
    return fail(Problem::kBadSection, number, s.column());
  }
  const Span name = trimmed(line, Span{s.begin + 1, s.end - 1});
  if (text_of(line, name) != table_.section) return fail(Problem::kUnknownSection, number, s.column());
  // The finished record is checked before the next is added, while key_lines_ still holds its
  // lines; begin_record then clears them. A fault found here therefore belongs to the earlier
  // record.
  if (record_ != nullptr && !end_record()) return false;
  begin_record(table_.add_section(target_), number);
  return true;
}

bool Parser::setting(std::string_view line, Span s, int number) {
  // Only the first '=' separates, so "a = b=c" gives the value "b=c".
  const std::size_t eq = find_in(line, s, '=');
  const Span name = trimmed(line, Span{s.begin, eq});
  if (eq == s.end || name.empty()) return fail(Problem::kNoEquals, number, s.column());
  if (record_ == nullptr) return fail(Problem::kOutsideSection, number, s.column());
  std::size_t index = 0;
  const Key *key = find(text_of(line, name), index);
  if (key == nullptr) return fail(Problem::kUnknownKey, number, name.column());
  // Lines count from 1, so 0 can stand for a key not yet set in this record.
  if (key_lines_[index] != 0) {
    fail(Problem::kDuplicate, number, name.column(), key);
    fault.first_line = key_lines_[index];
    return false;
  }
  const Span value = trimmed(line, Span{eq + 1, s.end});
  // eq is a 0-based offset, so eq + 2 is the 1-based column just after the sign: for "pin =" eq is
  // 4 and the column 6.
  if (value.empty()) return fail(Problem::kNoValue, number, static_cast<int>(eq) + 2, key);
  if (!key->parse(text_of(line, value), record_)) {
    return fail(Problem::kBadValue, number, value.column(), key);
  }
  key_lines_[index] = number;
  return true;
}

// Required keys come first, so the product's check runs only on a record that has them all.
bool Parser::end_record() {
  for (std::size_t i = 0; i < table_.keys.size(); ++i) {
    if (table_.keys[i].required && key_lines_[i] == 0) {
      return fail(Problem::kMissing, record_line_, 0, &table_.keys[i]);
    }
  }
  if (table_.check == nullptr) return true;
  const RecordLines lines{record_line_, table_.keys,
                          std::span<const int>(key_lines_.data(), table_.keys.size())};
  Fault f;
  if (table_.check(record_, lines, f)) return true;
  fault = f;
  // A check may return false without naming a problem; left at kNone, the fault would read as
  // success to the caller.
  if (fault.problem == Problem::kNone) fault.problem = Problem::kInvalid;
  return false;
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

Fault system_fault(Problem problem, int error) {
  Fault f;
  f.problem = problem;
  f.error = error;
  return f;
}

// Reads the whole file into buffer; kTooLarge when more follows (it may grow
// while we read).
Fault read_all(int fd, std::span<char> buffer, std::size_t &size) {
  size = 0;
  for (;;) {
    char probe = 0;
    // A full buffer needs the one-byte probe: a read of length 0 would look like the end of the
    // file. With room for 4 bytes, a 4-byte file ends at the probe, while a 5-byte one yields a
    // byte and is too large.
    const bool full = size == buffer.size();
    const ssize_t n = full ? read(fd, &probe, 1) : read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_fault(Problem::kReadFailed, errno);
    if (n == 0) return {};
    if (full) return system_fault(Problem::kTooLarge, 0);
    size += static_cast<std::size_t>(n);
  }
}

// The file as it is open: what it is, whose and how private.
Fault check_file(const struct stat &st, const FileRules &rules) {
  if (!S_ISREG(st.st_mode)) return system_fault(Problem::kNotRegular, 0);
  if (rules.owner_us_or_root && st.st_uid != 0 && st.st_uid != geteuid()) {
    return system_fault(Problem::kForeignOwner, 0);
  }
  // One shared bit is enough to refuse: with refused_mode 022, mode 0644 passes and 0664 does not.
  if ((st.st_mode & rules.refused_mode) != 0) {
    Fault f = system_fault(Problem::kBadMode, 0);
    f.mode = st.st_mode & kPermissionBits;
    return f;
  }
  // An early refusal by the reported size; the sign is tested before the cast to an unsigned type.
  // read_all enforces the limit again on what it really reads.
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > rules.max_size) {
    return system_fault(Problem::kTooLarge, 0);
  }
  return {};
}

}  // namespace

// Returns 0 both for a key that was not set and for a name the table does not have.
int RecordLines::of(std::string_view name) const {
  for (std::size_t i = 0; i < keys.size() && i < key_lines.size(); ++i) {
    if (keys[i].name == name) return key_lines[i];
  }
  return 0;
}

Fault parse_text(std::string_view text, const FileRules &rules, const Table &table, void *target) {
  // Must precede the parser, whose fixed array of key lines is indexed by position in the table.
  if (table.keys.size() > kMaxKeys) {
    Fault f;
    f.problem = Problem::kInvalid;
    f.what = "the table of keys is longer than the reader holds";
    return f;
  }
  if (text.size() >= kUtf8Bom.size() && std::string_view(text.data(), kUtf8Bom.size()) == kUtf8Bom) {
    if (!rules.byte_order_mark) return fault_at(Problem::kByteOrderMark, 1, 1);
    text.remove_prefix(kUtf8Bom.size());
  }
  Parser parser(rules, table, target);
  int number = 1;
  // A last line without '\n' is still parsed before the break; a final '\n' leaves the text empty
  // and adds no further line.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end;
    if (!parser.line(std::string_view(text.data(), length), number)) return parser.fault;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    ++number;
  }
  // The last record has no following header to end it. A file of sections without any header
  // passes, as there is no record to check.
  if (!parser.finish()) return parser.fault;
  return {};
}

Fault read_file(const char *path, const FileRules &rules, std::span<char> buffer, const Table &table,
                void *target, struct stat *st) {
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer; only
  // a regular file is read.
  const Descriptor file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return system_fault(errno == ENOENT ? Problem::kNotFound : Problem::kOpenFailed, errno);
  // Judged on the open descriptor, so the file judged is the file read.
  struct stat status {};
  if (fstat(file.fd, &status) != 0) return system_fault(Problem::kReadFailed, errno);
  // Filled before the checks, so the caller has the status of a refused file too.
  if (st != nullptr) *st = status;
  if (Fault f = check_file(status, rules)) return f;
  // A larger buffer does not raise the limit: at most max_size bytes are stored.
  const std::span<char> room = buffer.first(rules.max_size < buffer.size() ? rules.max_size : buffer.size());
  std::size_t size = 0;
  Fault f = read_all(file.fd, room, size);
  if (!f) f = parse_text(std::string_view(room.data(), size), rules, table, target);
  // Runs after success and failure alike, but only once parsing is over, since the parser's views
  // point into this buffer. A key's parse function must therefore convert or copy its value, not
  // keep the view.
  qk::wipe(room.data(), size);
  return f;
}

}  // namespace qkcommon::inline QK_COMMON_COPY::settings

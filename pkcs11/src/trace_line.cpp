// The form of the trace's lines: the common start, the notes, and the line
// of each call.
#include "trace_line.h"

#include <stdarg.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "p11_names.h"
#include "trace.h"

namespace qkp11 {
namespace trace {
namespace {

constexpr char kProgramName[] = "qktoken-pkcs11";
constexpr long kNanosPerMilli = 1000000;
constexpr long kNanosPerMicro = 1000;
// Holds a whole note: prefix, call name, text and newline. Longer text is cut.
constexpr std::size_t kNoteRoom = 1024;

// Names the innermost CallScope of this thread, null outside one. Only the pointer is kept, so the
// string must outlive the scope.
thread_local const char *t_call = nullptr;

// The monotonic clock keeps a change of the system time out of the measured durations.
long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 * kNanosPerMilli + now.tv_nsec;
}

}  // namespace

std::size_t line_prefix(char *out, std::size_t room) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  const pid_t pid = getpid();
  const pid_t tid = gettid();
  char who[32];
  if (tid == pid) {
    std::snprintf(who, sizeof who, "%d", static_cast<int>(pid));
  } else {
    std::snprintf(who, sizeof who, "%d/%d", static_cast<int>(pid), static_cast<int>(tid));
  }
  const int n =
      std::snprintf(out, room, "%s[%s] %02d:%02d:%02d.%03ld ", kProgramName, who, local.tm_hour,
                    local.tm_min, local.tm_sec, now.tv_nsec / kNanosPerMilli);
  // snprintf returns the length it wanted, not what it wrote: a 45-character prefix in a room of
  // 20 gives 19. The room must be at least 1.
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), room - 1);
}

void note(const char *format, ...) {
  if (!active()) return;
  char text[kNoteRoom];
  // One byte stays reserved for the newline. With 1024 bytes, used is held to 1022 at most after
  // each step, so the newline lands at index 1022 at the latest and 1023 bytes are written. A
  // formatting error counts as zero characters.
  std::size_t used = line_prefix(text, sizeof text - 1);
  const int n = std::snprintf(text + used, sizeof text - 1 - used,
                              "%s: ", t_call != nullptr ? t_call : kProgramName);
  used = std::min(used + static_cast<std::size_t>(std::max(n, 0)), sizeof text - 2);
  va_list args;
  va_start(args, format);
  const int m = std::vsnprintf(text + used, sizeof text - 1 - used, format, args);
  va_end(args);
  used = std::min(used + static_cast<std::size_t>(std::max(m, 0)), sizeof text - 2);
  text[used++] = '\n';
  write_line(text, used);
}

// The outer name is saved before it is replaced, so nested scopes give it back when they end,
// innermost first and on the same thread.
CallScope::CallScope(const char *function) : outer_(t_call), start_ns_(monotonic_ns()) {
  t_call = function;
}

CallScope::~CallScope() { t_call = outer_; }

long CallScope::elapsed_ns() const { return monotonic_ns() - start_ns_; }

}  // namespace trace

namespace {

// Room kept at the end of a line for its result and time.
constexpr std::size_t kTailRoom = 96;
constexpr char kCut[] = "...";

// PKCS#11 text fields are padded to a fixed width and need no terminator: "abc" followed by blanks
// gives 3, a blank field 0.
std::size_t trimmed_length(const CK_UTF8CHAR *text, std::size_t n) {
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return n;
}

}  // namespace

// The call's result is needed from the start, since the output fields below depend on it to decide
// whether there is anything to show.
TraceLine::TraceLine(const char *function, CK_RV rv) : rv_(rv) {
  used_ = trace::line_prefix(text_, kRoom);
  append("%s(", function);
}

void TraceLine::append(const char *format, ...) {
  // Arguments stop short of the tail room, so that write() can still add the result and time to a
  // full line.
  const std::size_t limit = kRoom - kTailRoom;
  if (used_ >= limit) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text_ + used_, limit - used_, format, args);
  va_end(args);
  if (n < 0) return;
  if (used_ + static_cast<std::size_t>(n) < limit) {
    used_ += static_cast<std::size_t>(n);
    return;
  }
  // Cut short, and marked so.
  used_ = limit - sizeof kCut;
  // The mark's size includes its terminator. With a limit of 100, a text of 15 characters added at
  // 90 does not fit: the dots go to 96 to 98 and used_ becomes 99. A later append finds room for a
  // terminator only and puts the same dots back in the same place.
  used_ += static_cast<std::size_t>(std::snprintf(text_ + used_, sizeof kCut, "%s", kCut));
}

// The value is formatted into a buffer of its own, at most 511 characters, because append() cannot
// take over a va_list. The comma comes from first_, so pieces added with append() must bring their
// own.
TraceLine &TraceLine::field(const char *name, const char *format, ...) {
  append("%s%s=", first_ ? "" : ", ", name);
  first_ = false;
  const std::size_t limit = kRoom - kTailRoom;
  if (used_ >= limit) return *this;
  char value[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  // Passed as an argument, not as the format, so that a percent sign in the value stays plain
  // text.
  append("%s", value);
  return *this;
}

// Output arguments are read as results only after CKR_OK; the fields that also accept
// CKR_BUFFER_TOO_SMALL test for it themselves.
bool TraceLine::filled() const { return rv_ == CKR_OK; }

TraceLine &TraceLine::number(const char *name, unsigned long value) {
  return field(name, "%lu", value);
}

TraceLine &TraceLine::flags(const char *name, unsigned long value) {
  return field(name, "0x%lx", value);
}

// A value without a known name is shown in hexadecimal instead.
TraceLine &TraceLine::named(const char *name, const char *constant, unsigned long value) {
  return constant != nullptr ? field(name, "%s", constant) : field(name, "0x%lx", value);
}

TraceLine &TraceLine::sized(const char *name, CK_ULONG length) {
  char label[64];
  std::snprintf(label, sizeof label, "%s_len", name);
  return number(label, length);
}

// Of a parameter only the length is shown, as param_len, and nothing when it is zero.
TraceLine &TraceLine::mechanism(const CK_MECHANISM *m) {
  if (m == nullptr) return field("mechanism", "NULL");
  named("mechanism", mechanism_name(m->mechanism), m->mechanism);
  return m->ulParameterLen > 0 ? sized("param", m->ulParameterLen) : *this;
}

TraceLine &TraceLine::mechanism_type(CK_MECHANISM_TYPE type) {
  return named("mechanism", mechanism_name(type), type);
}

TraceLine &TraceLine::user(CK_USER_TYPE type) { return named("user", user_type_name(type), type); }

TraceLine &TraceLine::init_args(const void *args) {
  if (args == nullptr) return field("args", "NULL");
  const auto *a = static_cast<const CK_C_INITIALIZE_ARGS *>(args);
  flags("flags", a->flags);
  // CreateMutex stands for the whole set of callbacks, which PKCS#11 wants supplied together or
  // not at all.
  return field("callbacks", "%s", a->CreateMutex != nullptr ? "yes" : "no");
}

// Shows types and lengths, never values: an unnamed type 0x80000001 with four bytes reads
// 0x80000001(4). A null template is [] with a count of zero and NULL with any other.
TraceLine &TraceLine::attributes(const char *name, const CK_ATTRIBUTE *templ, CK_ULONG count) {
  if (templ == nullptr) return field(name, count > 0 ? "NULL" : "[]");
  field(name, "[");
  for (CK_ULONG i = 0; i < count; ++i) {
    const char *type = attribute_name(templ[i].type);
    const char *comma = i > 0 ? ", " : "";
    if (type != nullptr) {
      append("%s%s", comma, type);
    } else {
      append("%s0x%lx", comma, templ[i].type);
    }
    // This marker is the largest CK_ULONG, which would otherwise read as an enormous length.
    if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      append("(unavailable)");
    } else {
      append("(%lu)", templ[i].ulValueLen);
    }
  }
  append("]");
  return *this;
}

// The length is also meaningful after CKR_BUFFER_TOO_SMALL, when it tells the size needed. A size
// query for "signature" that answers 128 reads signature=NULL, signature_len=128.
TraceLine &TraceLine::output(const char *name, const void *buffer, const CK_ULONG *length) {
  if (length == nullptr || (!filled() && rv_ != CKR_BUFFER_TOO_SMALL)) return *this;
  if (buffer == nullptr) field(name, "NULL");
  return sized(name, *length);
}

TraceLine &TraceLine::returned(const char *name, const CK_ULONG *value) {
  if (value == nullptr || !filled()) return *this;
  return number(name, *value);
}

// Items are read only after success, when *count of them are filled in; a null list or a failure
// falls back to the count alone.
TraceLine &TraceLine::list(const char *name, const CK_ULONG *items, const CK_ULONG *count) {
  if (items == nullptr || !filled()) return counted(name, items, count);
  if (count == nullptr) return *this;
  field(name, "[");
  for (CK_ULONG i = 0; i < *count; ++i) append("%s%lu", i > 0 ? ", " : "", items[i]);
  append("]");
  return *this;
}

TraceLine &TraceLine::counted(const char *name, const void *items, const CK_ULONG *count) {
  if (count == nullptr || (!filled() && rv_ != CKR_BUFFER_TOO_SMALL)) return *this;
  if (items == nullptr) field(name, "NULL");
  return number("count", *count);
}

TraceLine &TraceLine::token_info(const CK_TOKEN_INFO *info) {
  if (info == nullptr || !filled()) return *this;
  const std::size_t n = trimmed_length(info->label, sizeof info->label);
  // The precision bounds the read, as the label may have no terminator.
  field("label", "\"%.*s\"", static_cast<int>(n), reinterpret_cast<const char *>(info->label));
  return flags("flags", info->flags);
}

TraceLine &TraceLine::slot_info(const CK_SLOT_INFO *info) {
  if (info == nullptr || !filled()) return *this;
  return flags("flags", info->flags);
}

TraceLine &TraceLine::session_info(const CK_SESSION_INFO *info) {
  if (info == nullptr || !filled()) return *this;
  named("state", session_state_name(info->state), info->state);
  return flags("flags", info->flags);
}

// Ends the line and sends it, so it comes after the last field. 1234567 ns gives 1 and 234, shown
// as 1.234 ms; the rest is dropped.
void TraceLine::write(long elapsed_ns) {
  const char *name = rv_name(rv_);
  const long millis = elapsed_ns / trace::kNanosPerMilli;
  const long micros = (elapsed_ns / trace::kNanosPerMicro) % 1000;
  char result[32];
  if (name == nullptr) std::snprintf(result, sizeof result, "0x%lx", rv_);
  const int n = std::snprintf(text_ + used_, kRoom - used_, ") = %s (%ld.%03ld ms)\n",
                              name != nullptr ? name : result, millis, micros);
  if (n > 0) used_ = std::min(used_ + static_cast<std::size_t>(n), kRoom - 1);
  // If even the tail was cut, its last character gives way to the newline, so the trace still gets
  // a complete line.
  if (text_[used_ - 1] != '\n') text_[used_ - 1] = '\n';
  trace::write_line(text_, used_);
}

}  // namespace qkp11

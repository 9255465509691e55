// The module's trace: off unless QKTOKEN_PKCS11_DEBUG or the debug setting
// asks for it, then one line per C_* call (entry_points.cpp) and a note
// wherever the module has something to tell (settings, discovery, objects
// left out), on standard error or appended to a file. It shows names,
// handles, lengths and results, never a value: no PIN, key, message,
// plaintext or signature reaches it. Writing it never fails a call, never
// blocks on a full pipe and never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <string_view>

namespace qkp11::trace {

// Where the trace goes, in the form QKTOKEN_PKCS11_DEBUG and the debug
// setting share: "0" or "off" nowhere, "1", "on" or "stderr" standard
// error, an absolute path that file (appended to; made with mode 0600;
// never through a symbolic link).
enum class Target { kOff, kStderr, kFile, kInvalid };
Target parse_target(std::string_view value);

inline constexpr char kEnvName[] = "QKTOKEN_PKCS11_DEBUG";

// Whether lines are written now. The environment is read at the first call.
bool enabled();
// The same, without that first reading (for the notes the reading itself
// may write).
bool active();

// Reads QKTOKEN_PKCS11_DEBUG again (C_Initialize does, after enabled() made
// the first reading). True when it is set: then it decides, over the
// settings file. Callers are serialised (C_Initialize's module lock).
bool use_environment();

// The debug setting of the module's settings file ("" when it has none).
void use_setting(std::string_view value);

// A note about the C_* call in progress on this thread, printf-like.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes one whole line (a newline ends it) to the trace, or nothing.
void write_line(const char *text, std::size_t length);

// "qktoken-pkcs11[pid] hh:mm:ss.mmm " (with "/tid" in threads other than the
// main one): the start of every line. Returns the length written into out.
std::size_t line_prefix(char *out, std::size_t room);

// The C_* call in progress on this thread, for its notes, and the time it
// started.
class CallScope {
 public:
  explicit CallScope(const char *function);
  ~CallScope();
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;
  long elapsed_ns() const;

 private:
  const char *outer_;
  long start_ns_;
};

}  // namespace qkp11::trace

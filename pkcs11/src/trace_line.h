// One line of the trace about a C_* call, built in a buffer of its own
// (no allocation) once the call has returned:
//
//   qktoken-pkcs11[4711] 10:15:02.123 C_Sign(session=1, data_len=32, signature_len=128) = CKR_OK (41.250 ms)
//
// Each field is "name=value": handles and numbers in decimal, flags in
// hexadecimal, constants by name (or in hexadecimal), buffers by their
// length only, templates as the attribute types with their lengths. Output
// fields are shown when the call filled them in.
#pragma once

#include <cstddef>

#include "p11.h"

namespace qkp11 {

class TraceLine {
 public:
  TraceLine(const char *function, CK_RV rv);
  TraceLine(const TraceLine &) = delete;
  TraceLine &operator=(const TraceLine &) = delete;

  TraceLine &session(CK_SESSION_HANDLE handle) { return number("session", handle); }
  TraceLine &slot(CK_SLOT_ID id) { return number("slot", id); }
  TraceLine &number(const char *name, unsigned long value);
  TraceLine &flags(const char *name, unsigned long value);
  TraceLine &mechanism(const CK_MECHANISM *mechanism);
  TraceLine &mechanism_type(CK_MECHANISM_TYPE type);
  TraceLine &user(CK_USER_TYPE type);
  // The arguments of C_Initialize: its flags, and whether it brings locking
  // callbacks.
  TraceLine &init_args(const void *args);
  // Types and lengths, as the module left them (after C_GetAttributeValue,
  // the lengths it answered).
  TraceLine &attributes(const char *name, const CK_ATTRIBUTE *templ, CK_ULONG count);
  // The length of a buffer the caller gave.
  TraceLine &length(const char *name, CK_ULONG length) { return sized(name, length); }
  // A buffer the module fills: NULL when it was a length query, and the
  // length it answered.
  TraceLine &output(const char *name, const void *buffer, const CK_ULONG *length);
  // A handle the module returns.
  TraceLine &returned(const char *name, const CK_ULONG *value);
  // A list of handles (slots, objects) the module returns, count of them;
  // only the count for a length query.
  TraceLine &list(const char *name, const CK_ULONG *items, const CK_ULONG *count);
  // Only the count of such a list.
  TraceLine &counted(const char *name, const void *items, const CK_ULONG *count);
  TraceLine &token_info(const CK_TOKEN_INFO *info);
  TraceLine &slot_info(const CK_SLOT_INFO *info);
  TraceLine &session_info(const CK_SESSION_INFO *info);

  // Ends the line with the result and the time taken, and writes it.
  void write(long elapsed_ns);

 private:
  TraceLine &field(const char *name, const char *format, ...) __attribute__((format(printf, 3, 4)));
  TraceLine &sized(const char *name, CK_ULONG length);
  TraceLine &named(const char *name, const char *constant, unsigned long value);
  void append(const char *format, ...) __attribute__((format(printf, 2, 3)));
  bool filled() const;

  static constexpr std::size_t kRoom = 2048;
  char text_[kRoom];
  std::size_t used_ = 0;
  bool first_ = true;
  CK_RV rv_;
};

}  // namespace qkp11

// PINs: from --pin-file (or --new-pin-file), the environment, or a prompt on
// the terminal without echo; never from the command line. A PIN is 16
// hexadecimal digits, the library's text form, and is never shown.
#pragma once

#include "options.h"
#include "wiped.h"

namespace qktool {

enum class PinRole {
  kUser,     // the user PIN: --pin-file, QKTOOL_PIN
  kSo,       // the SO PIN: --pin-file, QKTOOL_SO_PIN
  kNewUser,  // a new user PIN: --new-pin-file, QKTOOL_NEW_PIN (asked twice)
};

// 16 hexadecimal digits and the terminating zero, wiped on destruction.
class PinText {
 public:
  static constexpr std::size_t kDigits = 16;
  const char *text() const { return reinterpret_cast<const char *>(bytes_.data()); }
  char *chars() { return reinterpret_cast<char *>(bytes_.data()); }

 private:
  qk::Wiped<kDigits + 1> bytes_;
};

// Reads the PIN of the role. No source: a usage failure that names them.
void read_pin(const Invocation &inv, PinRole role, PinText &pin);

// How the help texts name the PIN a role asks for.
const char *pin_name(PinRole role);

}  // namespace qktool

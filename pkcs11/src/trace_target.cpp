// The one form of the trace's destination, shared by QKTOKEN_PKCS11_DEBUG and
// the debug setting (whose reader checks it with this alone).
#include "trace.h"

namespace qkp11::trace {

Target parse_target(std::string_view value) {
  if (value == "0" || value == "off") return Target::kOff;
  if (value == "1" || value == "on" || value == "stderr") return Target::kStderr;
  if (!value.empty() && value.front() == '/') return Target::kFile;
  return Target::kInvalid;
}

}  // namespace qkp11::trace

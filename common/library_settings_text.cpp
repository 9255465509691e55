// The library's settings as a program explains them: read again with the
// library's own table, into buffers wiped on the way out.
#include "library_settings.h"
#include "protocol.h"
#include "wiped.h"

namespace qkcommon::inline QK_COMMON_COPY::library_settings {

std::string fault_text() {
  qk::Wiped<qk::kTransportKeySize> key;
  qk::Wiped<qk::kPinSize> pin;
  Values values{.transport_key = key.span(), .default_user_pin = pin.span()};
  struct stat st {};
  const settings::Fault fault = read(values, st);
  if (!fault || fault.problem == settings::Problem::kNotFound) return {};
  return settings::message(path(), kRules, kTable, fault);
}

}  // namespace qkcommon::inline QK_COMMON_COPY::library_settings

// UniCode2String: 16-bit little-endian text to 8-bit text, in place.
#include <cstddef>

#include "qktoken.h"

namespace {
constexpr std::size_t kMaxChars = 1024;
}

extern "C" void UniCode2String(unsigned char *buffer) {
  if (buffer == nullptr) return;
  // Unit i is read from bytes 2i and 2i+1 before byte i is written, so the
  // conversion works in place.
  for (std::size_t i = 0; i < kMaxChars; ++i) {
    const unsigned char low = buffer[2 * i];
    const bool terminator = low == 0 && buffer[2 * i + 1] == 0;
    buffer[i] = low;
    if (terminator) return;
  }
}

/*
 * Fills fixed text fields, formats bytes as hexadecimal and clears byte strings, writing into
 * memory the caller owns.
 */
#include <algorithm>
#include <cstring>

#include "p11.h"
#include "wiped.h"

namespace qkp11 {

void copy_padded(CK_UTF8CHAR *dst, std::size_t n, std::string_view src) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, src.data(), std::min(n, src.size()));
}

// Writes 2 * n characters without a terminator, and the view returned points into out: 0x3A
// becomes "3A".
std::string_view hex_text(const uint8_t *bytes, std::size_t n, char *out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return std::string_view(out, 2 * n);
}

void wipe(Bytes &bytes) {
  if (!bytes.empty()) qk::wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace qkp11

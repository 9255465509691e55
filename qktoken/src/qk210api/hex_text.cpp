// Hexadecimal digits <-> values, for the PID and PIN texts of the API.

#include "qk210api/hex_text.h"

#include <cstring>

#include "qktoken.h"

namespace {

constexpr unsigned char kLowerCaseBit = 0x20;
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

extern "C" {

QK_EXPORT int a2i(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

QK_EXPORT void i2aHex(unsigned char b, char *out) {
  out[0] = kUpperDigits[b >> 4];
  out[1] = kUpperDigits[b & 0x0F];
}

}  // extern "C"

namespace qk::api {

// Clearing the lower-case bit folds a-f onto A-F; no byte above 0x7F lands
// in either range.
bool is_hex_digit(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  const auto folded = static_cast<unsigned char>(u & ~kLowerCaseBit);
  return folded >= 'A' && folded <= 'F';
}

bool hex_digits(const char *text, std::size_t digits) {
  for (std::size_t i = 0; i < digits; ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

bool has_length(const char *text, std::size_t length) {
  return strnlen(text, length + 1) == length;
}

void hex_to_bytes(const char *text, std::size_t bytes, unsigned char *out) {
  for (std::size_t k = 0; k < bytes; ++k) {
    out[k] = static_cast<unsigned char>(a2i(text[2 * k]) * 16 + a2i(text[2 * k + 1]));
  }
}

}  // namespace qk::api

// Hexadecimal digits <-> values, for the PID and PIN texts of the API.

#include "qk210api/hex_text.h"

#include <cstring>

#include "hex.h"
#include "qktoken.h"

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

extern "C" {

QK_EXPORT int a2i(char c) {
  const int v = qk::hex_value(c);
  return v < 0 ? 0 : v;
}

QK_EXPORT void i2aHex(unsigned char b, char *out) {
  out[0] = kUpperDigits[b >> 4];
  out[1] = kUpperDigits[b & 0x0F];
}

}  // extern "C"

namespace qk::api {

bool has_length(const char *text, std::size_t length) {
  return strnlen(text, length + 1) == length;
}

}  // namespace qk::api

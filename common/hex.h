// Hexadecimal digits: the one parser of the settings files, the API's PID
// and PIN texts and the simulator's tokens file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qk {

// The value of one digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 2 * out.size() digits into out, first pair first. Stops at the first
// character that is no digit (a terminating zero among them), so a shorter
// text is never read beyond; false then, with out partly written.
inline bool parse_hex(const char *text, std::span<uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    if (hi < 0) return false;
    const int lo = hex_value(text[2 * i + 1]);
    if (lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace qk

// Hexadecimal text forms of PIDs and PINs.
#pragma once

#include <cstddef>

namespace qk::api {

constexpr std::size_t kPidBytes = 4;
constexpr std::size_t kPidTextLength = 2 * kPidBytes;  // 8 digits
constexpr std::size_t kPinBytes = 8;
constexpr std::size_t kPinTextLength = 2 * kPinBytes;  // 16 digits

bool is_hex_digit(char c);

// True when the first `digits` characters of text are hexadecimal digits;
// stops at the first one that is not, so a shorter text is never overrun.
bool hex_digits(const char *text, std::size_t digits);

// True when text is exactly `length` characters long (reads at most
// length + 1 bytes).
bool has_length(const char *text, std::size_t length);

// Converts 2 * bytes validated digits into bytes, first digit pair first.
void hex_to_bytes(const char *text, std::size_t bytes, unsigned char *out);

}  // namespace qk::api

// Hexadecimal text forms of PIDs and PINs.
#pragma once

#include <cstddef>

#include "protocol.h"

namespace qk::api {

constexpr std::size_t kPidTextLength = 2 * kPidSize;  // 8 digits
constexpr std::size_t kPinTextLength = 2 * kPinSize;  // 16 digits

// True when text is exactly `length` characters long (reads at most
// length + 1 bytes).
bool has_length(const char *text, std::size_t length);

}  // namespace qk::api

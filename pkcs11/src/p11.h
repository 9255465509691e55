// Shared vocabulary of the PKCS#11 module: the standard header as Debian's
// p11-kit ships it, byte strings, and the sizes of the token's one RSA key.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qkp11 {

using Bytes = std::vector<uint8_t>;

inline constexpr std::size_t kModulusBytes = 128;
inline constexpr CK_ULONG kModulusBits = 1024;
inline constexpr uint8_t kPublicExponent[] = {0x01, 0x00, 0x01};  // 65537

// PIN texts are 16 hexadecimal digits (8 bytes on the token).
inline constexpr std::size_t kPinTextLength = 16;

// Copies src into a blank-padded, not terminated text field of n bytes.
void copy_padded(CK_UTF8CHAR *dst, std::size_t n, std::string_view src);

// Upper-case hexadecimal text of bytes.
std::string_view hex_text(const uint8_t *bytes, std::size_t n, char *out);

// Wipes a byte string before it is dropped.
void wipe(Bytes &bytes);

}  // namespace qkp11

// Raw RSA-1024 arithmetic of the token. Numbers are 128 bytes, least
// significant byte first (the token's order).
#pragma once

#include <array>
#include <cstdint>

namespace qksim::rsa {

using Number = std::array<uint8_t, 128>;
constexpr unsigned long kPublicExponent = 65537;

// A fresh key pair with public exponent 65537.
bool generate(Number &modulus, Number &private_exponent);

// result = base^exponent mod modulus.
bool mod_exp(const Number &base, const Number &exponent, const Number &modulus, Number &result);
bool mod_exp_public(const Number &base, const Number &modulus, Number &result);

}  // namespace qksim::rsa

// Recovery of the public modulus of a token's RSA key pair.
//
// No token command reads the modulus back, but the public operation needs no
// login: for e = 65537 and y = x^e mod n, n divides x^e - y, so the gcd of
// x^e - y over a few small bases x is n times a small cofactor.
#pragma once

#include <cerrno>

namespace qkcommon {

inline constexpr int kModulusBytes = 128;

// The public exponent of every key pair the token holds.
inline constexpr unsigned long kPublicExponent = 65537;

// Result when the token's answers are not those of one RSA key with e = 65537
// (no key loaded, a hostile token, a key with another exponent).
inline constexpr int kNotRecoverable = -EBADMSG;

// Recovers the modulus of the RSA key of the open token `handle` (the caller
// is registered on it) into `modulus`, most significant byte first, and
// checks it against one more public operation on a random number. Returns 0;
// the library's code of a failed public operation; kNotRecoverable; or -ENOMEM
// when OpenSSL runs out of memory. `modulus` is written only on success.
int recover_modulus(int handle, unsigned char modulus[kModulusBytes]);

}  // namespace qkcommon

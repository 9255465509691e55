// RSA keys and messages on the host side, with OpenSSL: the public key in
// its file forms, private keys read from PEM, and the DigestInfo that a
// PKCS#1 v1.5 signature covers.
#pragma once

#include <string>

#include "data_io.h"

namespace qktool {

inline constexpr std::size_t kRsaBytes = 128;  // the token's 1024-bit numbers

enum class KeyFormat { kPem, kDer, kSsh };

// --format pem|der|ssh (default pem).
KeyFormat key_format(const Invocation &inv);

// The public key with modulus n (most significant byte first) and the
// exponent 65537 in the form asked for; comment ends the ssh form.
Bytes encode_public_key(const unsigned char n[kRsaBytes], KeyFormat format, const std::string &comment);

// block^65537 mod n as OpenSSL computes it with the public key of modulus n
// (most significant bytes first, block below n): what the token's raw public
// operation must give.
void public_operation(const unsigned char n[kRsaBytes], const unsigned char block[kRsaBytes],
                      unsigned char out[kRsaBytes]);

// The modulus and the private exponent of a PEM private key, which must be
// a 1024-bit RSA key with public exponent 65537 (the token's).
struct PrivateKeyParts {
  Bytes n{kRsaBytes};
  Bytes d{kRsaBytes};
};
void read_private_key(const Bytes &pem, PrivateKeyParts &parts);

// DigestInfo (RFC 8017, 9.2) of the command's input under --hash,
// DER-encoded; the input is hashed as it is read, whatever its size.
Bytes digest_info_of_input(const Invocation &inv);

}  // namespace qktool

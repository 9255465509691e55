// The host's half of every RSA operation, done with OpenSSL: the public key
// (encryption, verification, and the check of every private result), the
// PKCS#1 v1.5, PSS and OAEP encodings, digests and DigestInfo. The token
// only ever exponentiates a 128-byte block.
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "p11.h"

namespace qkp11 {

enum class Hash { kSha1, kSha224, kSha256, kSha384, kSha512 };

const EVP_MD *evp_md(Hash hash);
std::size_t hash_size(Hash hash);
std::optional<Hash> hash_of_digest_mechanism(CK_MECHANISM_TYPE mechanism);  // CKM_SHA_1 ...
std::optional<Hash> hash_of_mgf(CK_RSA_PKCS_MGF_TYPE mgf);                  // CKG_MGF1_*

// DER DigestInfo of a hash value, as PKCS#1 v1.5 signatures carry it.
Bytes digest_info(Hash hash, const uint8_t *value);

// RSA-1024 public key with exponent 65537.
class PublicKey {
 public:
  // Empty when the modulus is not a 1024-bit odd number.
  static std::optional<PublicKey> from_modulus(const uint8_t modulus[kModulusBytes]);
  PublicKey(PublicKey &&other) noexcept;
  PublicKey &operator=(PublicKey &&other) noexcept;
  ~PublicKey();
  PublicKey(const PublicKey &) = delete;
  PublicKey &operator=(const PublicKey &) = delete;

  // out = in^e mod n; false when in is not below the modulus.
  bool raw(const uint8_t in[kModulusBytes], uint8_t out[kModulusBytes]) const;
  bool below_modulus(const uint8_t x[kModulusBytes]) const;
  // DER SubjectPublicKeyInfo.
  Bytes spki() const;
  RSA *rsa() const { return rsa_; }

 private:
  explicit PublicKey(RSA *rsa) : rsa_(rsa) {}
  RSA *rsa_ = nullptr;
};

// Encoded messages (EM) of 128 bytes, and their decoding. Every function
// returns false (or a negative length) for input that does not fit.
bool encode_pkcs1_sign(const uint8_t *data, std::size_t n, uint8_t em[kModulusBytes]);
bool encode_pkcs1_encrypt(const uint8_t *data, std::size_t n, uint8_t em[kModulusBytes]);
bool encode_pss(const PublicKey &key, const uint8_t *mhash, Hash hash, Hash mgf,
                std::size_t salt, uint8_t em[kModulusBytes]);
bool check_pss(const PublicKey &key, const uint8_t *mhash, Hash hash, Hash mgf,
               std::size_t salt, const uint8_t em[kModulusBytes]);

struct OaepParams {
  Hash hash = Hash::kSha1;
  Hash mgf = Hash::kSha1;
  Bytes label;
};
bool encode_oaep(const uint8_t *data, std::size_t n, const OaepParams &params,
                 uint8_t em[kModulusBytes]);

// Data carried by an EM, into out (room bytes); -1 when it is malformed.
int decode_pkcs1_sign(const uint8_t em[kModulusBytes], uint8_t *out, std::size_t room);
int decode_pkcs1_encrypt(const uint8_t em[kModulusBytes], uint8_t *out, std::size_t room);
int decode_oaep(const uint8_t em[kModulusBytes], const OaepParams &params, uint8_t *out,
                std::size_t room);

// Largest message each encoding takes.
inline constexpr std::size_t kPkcs1MaxData = kModulusBytes - 11;
std::size_t oaep_max_data(Hash hash);
// Largest PSS salt with a given hash.
std::size_t pss_max_salt(Hash hash);

}  // namespace qkp11

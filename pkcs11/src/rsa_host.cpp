// OpenSSL 3 keeps the raw PKCS#1 encoders only in its RSA interface, which it
// marks deprecated; they are what the module needs (the private operation
// happens on the token, so the EVP interface cannot be used for it).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "rsa_host.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <utility>

namespace qkp11 {
namespace {

constexpr int kEmLength = static_cast<int>(kModulusBytes);

// Ties a hash to its OpenSSL digest, its length and its PKCS#11 identifiers, so the lookups by
// mechanism and the encoders draw on the same row.
struct HashEntry {
  Hash hash;
  const EVP_MD *(*md)();
  std::size_t size;
  CK_MECHANISM_TYPE digest_mechanism;
  CK_RSA_PKCS_MGF_TYPE mgf;
  // DER prefix of DigestInfo (RFC 8017, 9.2, note 1).
  Bytes digest_info_prefix;
};

// The enum value is the row index, so the rows must stand in the order of Hash. A new hash needs a
// row here and a place in the list of find_hash.
const HashEntry &entry(Hash hash) {
  static const HashEntry kTable[] = {
      {Hash::kSha1, EVP_sha1, 20, CKM_SHA_1, CKG_MGF1_SHA1,
       {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {Hash::kSha224, EVP_sha224, 28, CKM_SHA224, CKG_MGF1_SHA224,
       {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
        0x05, 0x00, 0x04, 0x1c}},
      {Hash::kSha256, EVP_sha256, 32, CKM_SHA256, CKG_MGF1_SHA256,
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
        0x05, 0x00, 0x04, 0x20}},
      {Hash::kSha384, EVP_sha384, 48, CKM_SHA384, CKG_MGF1_SHA384,
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
        0x05, 0x00, 0x04, 0x30}},
      {Hash::kSha512, EVP_sha512, 64, CKM_SHA512, CKG_MGF1_SHA512,
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
        0x05, 0x00, 0x04, 0x40}},
  };
  return kTable[static_cast<int>(hash)];
}

template <class Pred>
std::optional<Hash> find_hash(Pred pred) {
  for (Hash h : {Hash::kSha1, Hash::kSha224, Hash::kSha256, Hash::kSha384, Hash::kSha512}) {
    if (pred(entry(h))) return h;
  }
  return std::nullopt;
}

// Frees the context on every way out of raw. The allocation can fail, so ctx must be tested before
// use.
struct BnCtx {
  BN_CTX *ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

}  // namespace

const EVP_MD *evp_md(Hash hash) { return entry(hash).md(); }
std::size_t hash_size(Hash hash) { return entry(hash).size; }

std::optional<Hash> hash_of_digest_mechanism(CK_MECHANISM_TYPE mechanism) {
  return find_hash([&](const HashEntry &e) { return e.digest_mechanism == mechanism; });
}

std::optional<Hash> hash_of_mgf(CK_RSA_PKCS_MGF_TYPE mgf) {
  return find_hash([&](const HashEntry &e) { return e.mgf == mgf; });
}

// Reads hash_size(hash) bytes from value without a length to check against. For SHA-256, the
// 19-byte prefix and the 32-byte hash make 51 bytes.
Bytes digest_info(Hash hash, const uint8_t *value) {
  const HashEntry &e = entry(hash);
  Bytes out = e.digest_info_prefix;
  out.insert(out.end(), value, value + e.size);
  return out;
}

std::optional<PublicKey> PublicKey::from_modulus(const uint8_t modulus[kModulusBytes]) {
  BIGNUM *n = BN_bin2bn(modulus, kEmLength, nullptr);
  BIGNUM *e = BN_bin2bn(kPublicExponent, sizeof kPublicExponent, nullptr);
  RSA *rsa = RSA_new();
  // 128 bytes hold exactly 1024 bits only when the top bit of the first byte is set; a modulus
  // with leading zero bits is refused.
  const bool shaped = n != nullptr && BN_num_bits(n) == static_cast<int>(kModulusBits) &&
                      BN_is_odd(n);
  // RSA_set0_key must come last: it takes over n and e only when it succeeds. After any failure
  // all three are still owned here, and the free functions accept null.
  if (rsa == nullptr || e == nullptr || !shaped || RSA_set0_key(rsa, n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    return std::nullopt;
  }
  return PublicKey(rsa);
}

// The source is left with a null rsa_, which its destructor accepts; until it is assigned a key
// again, it must not be used for RSA work.
PublicKey::PublicKey(PublicKey &&other) noexcept : rsa_(std::exchange(other.rsa_, nullptr)) {}

// After the swap the old key belongs to other and is freed with it; self-assignment changes
// nothing.
PublicKey &PublicKey::operator=(PublicKey &&other) noexcept {
  std::swap(rsa_, other.rsa_);
  return *this;
}

PublicKey::~PublicKey() { RSA_free(rsa_); }

// A failed allocation also answers false, so true always means that the comparison was made.
bool PublicKey::below_modulus(const uint8_t x[kModulusBytes]) const {
  BIGNUM *v = BN_bin2bn(x, kEmLength, nullptr);
  const bool below = v != nullptr && BN_cmp(v, RSA_get0_n(rsa_)) < 0;
  BN_free(v);
  return below;
}

// The chain stops at the first failure. An input at or above n is refused because x and x + n
// would give the same result. BN_bn2binpad keeps leading zeros, so a small result still fills all
// 128 bytes.
bool PublicKey::raw(const uint8_t in[kModulusBytes], uint8_t out[kModulusBytes]) const {
  BnCtx bn;
  BIGNUM *x = BN_bin2bn(in, kEmLength, nullptr);
  BIGNUM *y = BN_new();
  const bool ok = bn.ctx != nullptr && x != nullptr && y != nullptr &&
                  BN_cmp(x, RSA_get0_n(rsa_)) < 0 &&
                  BN_mod_exp(y, x, RSA_get0_e(rsa_), RSA_get0_n(rsa_), bn.ctx) == 1 &&
                  BN_bn2binpad(y, out, kEmLength) == kEmLength;
  BN_free(x);
  BN_free(y);
  return ok;
}

Bytes PublicKey::spki() const {
  unsigned char *der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it has to go back through OPENSSL_free.
  // A failed encoding leaves the result empty.
  const int n = i2d_RSA_PUBKEY(rsa_, &der);
  Bytes out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

// At most 128 - 11 = 117 bytes fit; testing n first also keeps the cast to int in range. Type 1
// pads with fixed 0xFF bytes, so equal data gives an equal block.
bool encode_pkcs1_sign(const uint8_t *data, std::size_t n, uint8_t em[kModulusBytes]) {
  return n <= kPkcs1MaxData &&
         RSA_padding_add_PKCS1_type_1(em, kEmLength, data, static_cast<int>(n)) == 1;
}

// Type 2 pads with random nonzero bytes, so encoding the same data twice gives different blocks.
bool encode_pkcs1_encrypt(const uint8_t *data, std::size_t n, uint8_t em[kModulusBytes]) {
  return n <= kPkcs1MaxData &&
         RSA_padding_add_PKCS1_type_2(em, kEmLength, data, static_cast<int>(n)) == 1;
}

// The 2 stands for the 0x01 separator and the 0xBC trailer: SHA-256 leaves 128 - 32 - 2 = 94
// bytes, SHA-512 leaves 62.
std::size_t pss_max_salt(Hash hash) { return kModulusBytes - hash_size(hash) - 2; }

bool encode_pss(const PublicKey &key, const uint8_t *mhash, Hash hash, Hash mgf,
                std::size_t salt, uint8_t em[kModulusBytes]) {
  // OpenSSL reads negative salt lengths as special requests; bounding salt before the cast rules
  // them out.
  return salt <= pss_max_salt(hash) &&
         RSA_padding_add_PKCS1_PSS_mgf1(key.rsa(), em, mhash, evp_md(hash), evp_md(mgf),
                                        static_cast<int>(salt)) == 1;
}

// Here em is the block after the public operation, not the signature itself, and its salt must
// have exactly the given length.
bool check_pss(const PublicKey &key, const uint8_t *mhash, Hash hash, Hash mgf,
               std::size_t salt, const uint8_t em[kModulusBytes]) {
  return salt <= pss_max_salt(hash) &&
         RSA_verify_PKCS1_PSS_mgf1(key.rsa(), mhash, evp_md(hash), evp_md(mgf), em,
                                   static_cast<int>(salt)) == 1;
}

// SHA-1 leaves 128 - 42 = 86 bytes and SHA-256 leaves 62. SHA-512 needs 130, more than the block
// has, so the result is 0 instead of an unsigned wraparound.
std::size_t oaep_max_data(Hash hash) {
  const std::size_t overhead = 2 * hash_size(hash) + 2;
  return overhead < kModulusBytes ? kModulusBytes - overhead : 0;
}

bool encode_oaep(const uint8_t *data, std::size_t n, const OaepParams &params,
                 uint8_t em[kModulusBytes]) {
  // With SHA-512 an empty message passes this test (0 <= 0), and OpenSSL then refuses the
  // encoding.
  return n <= oaep_max_data(params.hash) &&
         RSA_padding_add_PKCS1_OAEP_mgf1(em, kEmLength, data, static_cast<int>(n),
                                         params.label.data(),
                                         static_cast<int>(params.label.size()),
                                         evp_md(params.hash), evp_md(params.mgf)) == 1;
}

int decode_pkcs1_sign(const uint8_t em[kModulusBytes], uint8_t *out, std::size_t room) {
  return RSA_padding_check_PKCS1_type_1(out, static_cast<int>(room), em, kEmLength, kEmLength);
}

// Returns the data's length, where 0 is a valid empty message, so only a negative result means
// failure.
int decode_pkcs1_encrypt(const uint8_t em[kModulusBytes], uint8_t *out, std::size_t room) {
  return RSA_padding_check_PKCS1_type_2(out, static_cast<int>(room), em, kEmLength, kEmLength);
}

// Hash, mask hash and label must be those of the encoding: the label's hash is part of the block,
// so another label gives -1.
int decode_oaep(const uint8_t em[kModulusBytes], const OaepParams &params, uint8_t *out,
                std::size_t room) {
  return RSA_padding_check_PKCS1_OAEP_mgf1(out, static_cast<int>(room), em, kEmLength,
                                           kEmLength, params.label.data(),
                                           static_cast<int>(params.label.size()),
                                           evp_md(params.hash), evp_md(params.mgf));
}

}  // namespace qkp11

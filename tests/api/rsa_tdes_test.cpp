// RSA and 3DES through the API, with OpenSSL as the independent peer: the
// token's key pair is rebuilt in OpenSSL from what the API returned.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

using Bytes = std::vector<uint8_t>;

// A number of the token's key pair, which it keeps least significant byte
// first, as OpenSSL and the library write it.
struct PkeyFree {
  // unique_ptr runs its deleter for a non-null pointer only, so an empty Pkey needs no special
  // care, and an ASSERT that leaves a test early still frees the key.
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// An RSA key from its modulus (and private exponent), e = 65537.
Pkey rsa_key(const Bytes &n, const Bytes *d = nullptr) {
  // BN_bin2bn takes the most significant byte first, so n and d must arrive in that order: the
  // bytes 01 00 become 256.
  BIGNUM *bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM *bn_e = BN_new();
  BN_set_word(bn_e, RSA_F4);
  // A null d stays a null bn_d, and that pointer later decides both whether D is pushed and
  // whether a key pair or a public key is requested.
  BIGNUM *bn_d = d ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr;
  // The builder keeps pointers to the numbers pushed into it and reads them in
  // OSSL_PARAM_BLD_to_param, so the BIGNUMs must outlive that call.
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  if (bn_d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn_d);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, bn_d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // Failure becomes an empty Pkey, which generate turns into a failed assertion; control still
    // passes through the frees below.
    pkey = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  // Wipes the private exponent before its memory goes back. Without d this is a call on null,
  // which OpenSSL accepts.
  BN_clear_free(bn_d);
  return Pkey(pkey);
}

// bn is null on entry, so OpenSSL allocates the number and this function has to free it.
Bytes bn_param(EVP_PKEY *pkey, const char *name) {
  BIGNUM *bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
  // 128 bytes hold a 1024-bit number. The padded write puts zeros in front of a shorter one, so an
  // exponent of 127 significant bytes still lands at the right end of the buffer.
  Bytes out(128);
  BN_bn2binpad(bn, out.data(), 128);
  BN_clear_free(bn);
  return out;
}

using PkeyOp = std::function<int(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t)>;

// One PKCS#1 v1.5 operation of OpenSSL; empty on failure.
Bytes openssl_op(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *), const PkeyOp &op, const Bytes &in) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The padding can be set only after init has chosen the operation, so the order of these
  // conditions matters.
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  // n goes in as the capacity and comes back as the number of bytes written; 512 leaves room
  // beyond the 128-byte blocks of a 1024-bit key.
  Bytes out(512);
  size_t n = out.size();
  if (op(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
  out.resize(n);
  return out;
}

// Undoes a private-key block with the public key. No digest is set on the context, so what comes
// back is the bare data from behind the type-1 padding.
Bytes verify_recover(EVP_PKEY *k, const Bytes &sig) {
  return openssl_op(k, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, sig);
}
Bytes encrypt(EVP_PKEY *k, const Bytes &m) { return openssl_op(k, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, m); }
Bytes decrypt(EVP_PKEY *k, const Bytes &c) { return openssl_op(k, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, c); }
// With no digest set, m is padded and signed as it stands, without hashing; that makes the result
// comparable with qk_RSAPrivateEncrypt in mode 1.
Bytes sign(EVP_PKEY *k, const Bytes &m) { return openssl_op(k, EVP_PKEY_sign_init, EVP_PKEY_sign, m); }

// Bytes are seed + 13 * i modulo 256: message(3, 0x40) gives 40 4D 5A. Since 13 is odd, no value
// repeats within 256 bytes, so data returned in the wrong order does not compare equal.
Bytes message(size_t n, uint8_t seed) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + 13 * i);
  return m;
}

// Runs an RSA function on a copy of m in a 128-byte buffer; returns the
// result bytes (empty on failure, with the code in rc).
using RsaFn = int (*)(int, unsigned char *, int *, int);
Bytes run(RsaFn fn, int handle, const Bytes &m, int mode, int *rc) {
  // The RSA functions work in place, and a result can be longer than its input: 1 byte of data
  // becomes a 128-byte block. m itself must not exceed 128 bytes.
  Bytes buffer(128, 0);
  std::copy(m.begin(), m.end(), buffer.begin());
  int length = static_cast<int>(m.size());
  *rc = fn(handle, buffer.data(), &length, mode);
  // On failure the buffer content is dropped, so a test comparing the result with a non-empty
  // message fails even if it does not look at rc.
  if (*rc != QK_OK) return {};
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

class ApiRsa : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    verify_so();
  }
  // A new key pair on the token, rebuilt in OpenSSL.
  void generate() {
    Bytes pub(128), priv(128);
    ASSERT_EQ(qk_RSAGenKey(handle, 1024, pub.data(), priv.data()), QK_OK);
    // The simulator's copy is reversed before the comparison, which pins the API's byte order to
    // most significant first, the order rsa_key needs.
    EXPECT_EQ(pub, qksim::most_significant_first(sim->state(0).rsa_n));
    EXPECT_EQ(priv, qksim::most_significant_first(sim->state(0).rsa_d));
    // This key lacks the private exponent, so a test that passes with it has used the public half
    // alone.
    public_key = rsa_key(pub);
    key_pair = rsa_key(pub, &priv);
    ASSERT_TRUE(public_key && key_pair);
  }
  Pkey public_key, key_pair;
};

TEST_F(ApiRsa, PrivateEncryptIsAPkcs1SignatureBlock) {
  generate();
  // The shortest message, a middle one and the longest: type-1 padding takes at least 11 bytes,
  // and 128 - 11 = 117.
  for (size_t n : {1u, 20u, 117u}) {
    const Bytes m = message(n, 0x40);
    int rc = -1;
    const Bytes sig = run(qk_RSAPrivateEncrypt, handle, m, 1, &rc);
    ASSERT_EQ(rc, QK_OK) << n;
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_EQ(verify_recover(public_key.get(), sig), m) << n;
  }
}

TEST_F(ApiRsa, PrivateDecryptRecoversWhatOpenSslEncrypted) {
  generate();
  for (size_t n : {1u, 16u, 117u}) {
    const Bytes m = message(n, 0x07);
    // OpenSSL pads with random bytes here, so the ciphertext differs from run to run and only the
    // recovered message can be compared.
    const Bytes c = encrypt(public_key.get(), m);
    ASSERT_EQ(c.size(), 128u);
    int rc = -1;
    EXPECT_EQ(run(qk_RSAPrivateDecrypt, handle, c, 1, &rc), m) << n;
    EXPECT_EQ(rc, QK_OK);
  }
}

// OpenSSL's decryption checks the type-2 layout; two blocks of the same data
// made within the same second must differ.
TEST_F(ApiRsa, PublicEncryptGivesFreshType2Blocks) {
  generate();
  const Bytes m = message(32, 0x99);
  int rc1 = -1, rc2 = -1;
  const Bytes c1 = run(qk_RSAPublicEncrypt, handle, m, 1, &rc1);
  const Bytes c2 = run(qk_RSAPublicEncrypt, handle, m, 1, &rc2);
  ASSERT_EQ(rc1, QK_OK);
  ASSERT_EQ(rc2, QK_OK);
  // Type-2 padding is made of random non-zero bytes; equal ciphertexts would mean that both calls
  // used the same padding, since key and message are the same.
  EXPECT_NE(c1, c2);
  EXPECT_EQ(decrypt(key_pair.get(), c1), m);
  EXPECT_EQ(decrypt(key_pair.get(), c2), m);
}

TEST_F(ApiRsa, RawModeMatchesTheKeyPair) {
  generate();
  Bytes block = message(128, 0x01);
  // RSA needs an input smaller than the modulus. A 1024-bit modulus has its top bit set, so a
  // block with a zero first byte is smaller whatever the key is.
  block[0] = 0x00;  // below the modulus
  int rc = -1;
  // Mode 2 adds no padding: the full 128 bytes are the number itself, and the public operation
  // below must return them with the leading zero kept.
  const Bytes signed_block = run(qk_RSAPrivateEncrypt, handle, block, 2, &rc);
  ASSERT_EQ(rc, QK_OK);
  EXPECT_EQ(run(qk_RSAPublicDecrypt, handle, signed_block, 2, &rc), block);
  EXPECT_EQ(rc, QK_OK);
}

// A key pair made by OpenSSL, loaded with qk_RSASetKey: the token's public
// operation reads OpenSSL's signature, and OpenSSL reads the token's.
TEST_F(ApiRsa, LoadedKeyPairWorksBothWays) {
  Pkey generated(EVP_RSA_gen(1024));
  ASSERT_TRUE(generated);
  Bytes n = bn_param(generated.get(), OSSL_PKEY_PARAM_RSA_N);
  Bytes d = bn_param(generated.get(), OSSL_PKEY_PARAM_RSA_D);
  // qk_RSASetKey takes writable pointers, so the copies show whether the caller's key bytes
  // survive the call.
  const Bytes n_copy = n, d_copy = d;
  ASSERT_EQ(qk_RSASetKey(handle, 12345, n.data(), d.data()), QK_OK);
  EXPECT_EQ(n, n_copy) << "buffers are restored";
  EXPECT_EQ(d, d_copy);
  EXPECT_EQ(qksim::most_significant_first(sim->state(0).rsa_n), n);
  EXPECT_EQ(qksim::most_significant_first(sim->state(0).rsa_d), d);

  const Bytes m = message(40, 0x55);
  int rc = -1;
  EXPECT_EQ(run(qk_RSAPublicDecrypt, handle, sign(generated.get(), m), 1, &rc), m);
  EXPECT_EQ(rc, QK_OK);
  // rc needs no check of its own: a failed call yields an empty signature, and recovering from
  // that cannot give the 40-byte m.
  EXPECT_EQ(verify_recover(generated.get(), run(qk_RSAPrivateEncrypt, handle, m, 1, &rc)), m);
}

// Lists the key parts whose loading was begun, in sending order. Byte 3 is zero in one frame of a
// load, so a part sent in several frames counts once; byte 2 is 0 for the public part and 1 for
// the private part.
std::vector<int> parts_loaded(const std::vector<qksim::Frame64> &frames) {
  std::vector<int> parts;
  for (const auto &f : frames) {
    if (f[0] == 0xA5 && f[3] == 0) parts.push_back(f[2]);
  }
  return parts;
}

TEST_F(ApiRsa, SetKeyReportsTheFirstFailure) {
  Bytes n = message(128, 0x80), d = message(128, 0x20);
  // Status 0xF4 comes back from the API as QK_ERR_ACCESS_DENIED. The private load that follows
  // succeeds, yet the call must still return the earlier error.
  sim->force_status(0, 0xA5, 0xF4);  // the first frame of the public load
  EXPECT_EQ(qk_RSASetKey(handle, 0, n.data(), d.data()), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(parts_loaded(sent()), (std::vector<int>{0, 1})) << "the private load is still made";

  // Without this the frames of the first call would be counted again. A null d is allowed and
  // skips the private part, while a null n is refused.
  sim->clear_frames(0);
  EXPECT_EQ(qk_RSASetKey(handle, 0, n.data(), nullptr), QK_OK);
  EXPECT_EQ(parts_loaded(sent()), std::vector<int>{0});
  EXPECT_EQ(qk_RSASetKey(handle, 0, nullptr, d.data()), QK_ERR_INVALID_PARAMETER);
}

// Argument checks: the code, and nothing touched or sent.
TEST_F(ApiRsa, CheckOrder) {
  const struct {
    const char *name;
    RsaFn fn;
    int length;
    int mode;
    int rc;
  } cases[] = {
      {"pub-dec 127/3: length first", qk_RSAPublicDecrypt, 127, 3, QK_ERR_DATA_LENGTH},
      {"pri-dec 127/3: length first", qk_RSAPrivateDecrypt, 127, 3, QK_ERR_DATA_LENGTH},
      {"pub-dec 128/3", qk_RSAPublicDecrypt, 128, 3, QK_ERR_INVALID_PARAMETER},
      {"pri-dec 128/0", qk_RSAPrivateDecrypt, 128, 0, QK_ERR_INVALID_PARAMETER},
      {"pub-enc 127/3: mode first", qk_RSAPublicEncrypt, 127, 3, QK_ERR_INVALID_PARAMETER},
      {"pri-enc 127/3: mode first", qk_RSAPrivateEncrypt, 127, 3, QK_ERR_INVALID_PARAMETER},
      {"pub-enc 0/1", qk_RSAPublicEncrypt, 0, 1, QK_ERR_DATA_LENGTH},
      {"pub-enc 118/1", qk_RSAPublicEncrypt, 118, 1, QK_ERR_DATA_LENGTH},
      {"pri-enc -1/1", qk_RSAPrivateEncrypt, -1, 1, QK_ERR_DATA_LENGTH},
      {"pub-enc 127/2", qk_RSAPublicEncrypt, 127, 2, QK_ERR_DATA_LENGTH},
      {"pri-enc 117/2", qk_RSAPrivateEncrypt, 117, 2, QK_ERR_DATA_LENGTH},
  };
  // A case with two bad arguments shows which check comes first: 127/3 gives the length error from
  // the decrypting functions and the mode error from the encrypting ones. The 0xEE fill and the
  // unchanged length show that a refusal writes nothing.
  for (const auto &c : cases) {
    Bytes data(128, 0xEE);
    int length = c.length;
    EXPECT_EQ(c.fn(handle, data.data(), &length, c.mode), c.rc) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(data, Bytes(128, 0xEE)) << c.name;
  }
  // Length 128 with mode 2 is valid for all four functions, so the null pointer is the one reason
  // left to refuse.
  for (RsaFn fn : {qk_RSAPublicEncrypt, qk_RSAPrivateEncrypt, qk_RSAPublicDecrypt, qk_RSAPrivateDecrypt}) {
    Bytes data(128, 0);
    int length = 128;
    EXPECT_EQ(fn(handle, nullptr, &length, 2), QK_ERR_INVALID_PARAMETER);
    EXPECT_EQ(fn(handle, data.data(), nullptr, 2), QK_ERR_INVALID_PARAMETER);
  }
  Bytes pub(128, 0xEE), priv(128, 0xEE);
  EXPECT_EQ(qk_RSAGenKey(handle, 2048, pub.data(), priv.data()), QK_ERR_NOT_SUPPORTED);
  EXPECT_EQ(qk_RSAGenKey(handle, 2048, nullptr, nullptr), QK_ERR_NOT_SUPPORTED) << "bits first";
  EXPECT_EQ(qk_RSAGenKey(handle, 1024, nullptr, priv.data()), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_RSAGenKey(handle, 1024, pub.data(), nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(pub, Bytes(128, 0xEE));
  EXPECT_TRUE(sent().empty());
}

// The length after a device error depends on the function: the private encryption sets it to 0,
// while the public encryption and the private decryption leave it as passed. Callers may depend on
// either, so a change here is a change of the API.
TEST_F(ApiRsa, LengthAfterADeviceFailure) {
  Bytes data = message(128, 1);
  int length = 16;
  sim->force_status(0, 0xA7, 0xF4);
  EXPECT_EQ(qk_RSAPrivateEncrypt(handle, data.data(), &length, 1), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(length, 0);
  // Set again because the failed call above has zeroed it; a length of 0 would be refused before
  // the forced status is met.
  length = 16;
  sim->force_status(0, 0xA6, 0xF4);
  EXPECT_EQ(qk_RSAPublicEncrypt(handle, data.data(), &length, 1), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(length, 16);
  length = 128;
  sim->force_status(0, 0xA7, 0xF4);
  EXPECT_EQ(qk_RSAPrivateDecrypt(handle, data.data(), &length, 1), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(length, 128);
}

// Two-key triple DES in ECB mode. The key must be 16 bytes, and the input a multiple of 8 because
// padding is switched off.
Bytes openssl_des_ede(const Bytes &key, const Bytes &in, bool enc) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0);
  // With padding on, OpenSSL would append a whole block to aligned input, so 8 bytes would give 16
  // and the comparison with the token would fail.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

using ApiTdes = ApiRsa;

TEST_F(ApiTdes, MatchesOpenSslDesEde) {
  const std::string key_text = "K3y-of-16-bytes!";
  const Bytes key(key_text.begin(), key_text.end());
  ASSERT_EQ(qk_SetKeyEx(handle, QK_KEY_TDES, 7, key_text.c_str()), QK_OK);
  // One block, eight blocks and fourteen blocks. Equality with ECB also shows that no chaining
  // value is carried from one block to the next.
  for (size_t n : {8u, 64u, 112u}) {
    const Bytes plain = message(n, 0x31);
    Bytes data = plain;
    ASSERT_EQ(qk_TDesEncrypt(handle, 7, data.data(), static_cast<int>(n)), QK_OK) << n;
    EXPECT_EQ(data, openssl_des_ede(key, plain, true)) << n;
    ASSERT_EQ(qk_TDesDecrypt(handle, 7, data.data(), static_cast<int>(n)), QK_OK) << n;
    EXPECT_EQ(data, plain) << n;
  }
}

TEST_F(ApiTdes, ArgumentChecks) {
  Bytes data(64, 0xEE);
  const struct {
    int key;
    int length;
  } refused[] = {{0, 16}, {8, 16}, {-1, 16}, {1, 0}, {1, -8}, {1, 12}, {1, 7}};
  // Key numbers run from 1 to 7 here, although slot 8 exists for HMAC keys. The length -8 divides
  // by 8, so it is refused only if the sign is checked as well.
  for (auto fn : {qk_TDesEncrypt, qk_TDesDecrypt}) {
    for (const auto &c : refused) {
      EXPECT_EQ(fn(handle, c.key, data.data(), c.length), QK_ERR_INVALID_PARAMETER)
          << c.key << "/" << c.length;
    }
    EXPECT_EQ(fn(handle, 1, nullptr, 16), QK_ERR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(data, Bytes(64, 0xEE));
  // The result is ignored because this test loads no key into slot 1; what counts is that a valid
  // length gets past the checks and produces one frame.
  qk_TDesEncrypt(handle, 1, data.data(), 16);
  EXPECT_EQ(sent().size(), 1u) << "length 16 reaches the token";
}

}  // namespace
}  // namespace apitest

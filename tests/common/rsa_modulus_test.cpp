// Modulus recovery against simulated tokens: the simulator's record of the
// key is the reference, OpenSSL makes the imported key.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <vector>

#include "api_test_support.h"
#include "common/rsa_modulus.h"
#include "qktoken.h"

namespace apitest {
namespace {

using Modulus = std::array<unsigned char, qkcommon::kModulusBytes>;

// Makes the recovered bytes comparable with the simulator's record of the modulus.
std::vector<uint8_t> as_vector(const Modulus &m) { return {m.begin(), m.end()}; }

class RecoverModulus : public TokenTest {};

TEST_F(RecoverModulus, GeneratedKeyMatchesTheTokensModulus) {
  verify_so();
  unsigned char pub[128], priv[128];
  ASSERT_EQ(qk_RSAGenKey(handle, 1024, pub, priv), QK_OK);
  ASSERT_EQ(qk_LogOff(handle), QK_OK);  // the public operation needs no login

  Modulus n{};
  // The buffer starts as zeros and the session is logged off, so a match shows that the modulus
  // came from the public operation.
  ASSERT_EQ(qkcommon::recover_modulus(handle, n.data()), QK_OK);
  EXPECT_EQ(as_vector(n), sim->state(0).rsa_n);
}

TEST_F(RecoverModulus, ImportedKeyMatchesOpenSsl) {
  EVP_PKEY *key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  BIGNUM *bn_n = nullptr, *bn_d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn_n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &bn_d), 1);
  Modulus n{}, d{};
  // Pads on the left to the full 128 bytes. A number with a leading zero byte, which d may well
  // have, would otherwise come out shorter and sit shifted in the buffer.
  BN_bn2binpad(bn_n, n.data(), 128);
  BN_bn2binpad(bn_d, d.data(), 128);
  BN_free(bn_n);
  // Frees d with its memory wiped, as it is the private exponent; n is public and needs a plain
  // free.
  BN_clear_free(bn_d);
  EVP_PKEY_free(key);

  verify_so();
  ASSERT_EQ(qk_RSASetKey(handle, 0, n.data(), d.data()), QK_OK);
  Modulus recovered{};
  ASSERT_EQ(qkcommon::recover_modulus(handle, recovered.data()), QK_OK);
  EXPECT_EQ(recovered, n);
}

TEST_F(RecoverModulus, TokenWithoutKeyGivesItsCodeAndLeavesTheBufferAlone) {
  Modulus n;
  // A fill other than zero makes a write into the buffer visible, even one that merely clears it.
  n.fill(0xA5);
  const int rc = qkcommon::recover_modulus(handle, n.data());
  EXPECT_NE(rc, QK_OK);
  EXPECT_NE(rc, qkcommon::kNotRecoverable);  // the token refused; nothing was guessed
  for (unsigned char b : n) ASSERT_EQ(b, 0xA5);
}

TEST_F(RecoverModulus, UnregisteredHandleIsRefusedBeforeAnyExchange) {
  Modulus n{};
  // One past the open handle stands for a handle that was never registered. The empty record of
  // sent commands shows that the refusal came before the token was asked.
  EXPECT_EQ(qkcommon::recover_modulus(handle + 1, n.data()), QK_ERR_NOT_OPEN);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace apitest

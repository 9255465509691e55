#include "rsa_engine.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

namespace qksim::rsa {

namespace {

struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn from_token(const Number &n) { return Bn(BN_lebin2bn(n.data(), static_cast<int>(n.size()), nullptr)); }

bool to_token(const BIGNUM *b, Number &out) {
  return BN_bn2lebinpad(b, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

bool exp_mod(const BIGNUM *base, const BIGNUM *exponent, const BIGNUM *modulus, Number &result) {
  if (BN_is_zero(modulus)) return false;
  BN_CTX *ctx = BN_CTX_new();
  Bn r(BN_new());
  bool ok = ctx && r && BN_mod_exp(r.get(), base, exponent, modulus, ctx) == 1 && to_token(r.get(), result);
  BN_CTX_free(ctx);
  return ok;
}

}  // namespace

bool generate(Number &modulus, Number &private_exponent) {
  EVP_PKEY *key = EVP_RSA_gen(1024);
  if (!key) return false;
  BIGNUM *n = nullptr, *d = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
            to_token(n, modulus) && to_token(d, private_exponent);
  BN_free(n);
  BN_clear_free(d);
  EVP_PKEY_free(key);
  return ok;
}

bool mod_exp(const Number &base, const Number &exponent, const Number &modulus, Number &result) {
  Bn b = from_token(base), e = from_token(exponent), m = from_token(modulus);
  return b && e && m && exp_mod(b.get(), e.get(), m.get(), result);
}

bool mod_exp_public(const Number &base, const Number &modulus, Number &result) {
  Bn b = from_token(base), m = from_token(modulus), e(BN_new());
  return b && m && e && BN_set_word(e.get(), kPublicExponent) == 1 &&
         exp_mod(b.get(), e.get(), m.get(), result);
}

}  // namespace qksim::rsa

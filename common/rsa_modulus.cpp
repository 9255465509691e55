#include "common/rsa_modulus.h"

#include <openssl/bn.h>

#include <iterator>
#include <memory>

#include "qktoken.h"

namespace qkcommon {
namespace {

struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

constexpr int kRawMode = 2;  // the 128-byte block without formatting
// Each base costs one public operation; two nearly always suffice, the
// others only shed a cofactor that shares a large prime by chance.
constexpr unsigned long kBases[] = {2, 3, 5, 7, 11};
constexpr int kMinBases = 2;
// The cofactor left by the gcd is a product of small numbers: trial division
// up to this bound removes it.
constexpr unsigned long kTrialDivisionBound = 1UL << 16;
constexpr int kMaxModulusBits = 8 * kModulusBytes;
constexpr int kMinModulusBits = 512;

Bn bn() { return Bn(BN_new()); }

// y = x^e mod n as the token computes it.
int token_public(int handle, const BIGNUM *x, BIGNUM *y) {
  unsigned char block[kModulusBytes];
  if (BN_bn2binpad(x, block, kModulusBytes) != kModulusBytes) return kNotRecoverable;
  int length = kModulusBytes;
  const int rc = qk_RSAPublicEncrypt(handle, block, &length, kRawMode);
  if (rc != QK_OK) return rc;
  return BN_bin2bn(block, kModulusBytes, y) != nullptr ? QK_OK : -ENOMEM;
}

// x^e - y, a multiple of the modulus.
bool multiple_of_modulus(unsigned long x, const BIGNUM *y, BIGNUM *out, BN_CTX *ctx) {
  Bn base = bn(), e = bn();
  return base && e && BN_set_word(base.get(), x) == 1 && BN_set_word(e.get(), kPublicExponent) == 1 &&
         BN_exp(out, base.get(), e.get(), ctx) == 1 && BN_sub(out, out, y) == 1;
}

// Divides small factors out of g while it is longer than a modulus can be;
// a real modulus has no factor this small.
bool strip_cofactor(BIGNUM *g) {
  for (unsigned long p = 2; p < kTrialDivisionBound && BN_num_bits(g) > kMaxModulusBits;
       p += (p == 2 ? 1 : 2)) {
    while (BN_num_bits(g) > kMaxModulusBits && BN_mod_word(g, p) == 0) {
      if (BN_div_word(g, p) == static_cast<BN_ULONG>(-1)) return false;
    }
  }
  return true;
}

bool plausible(const BIGNUM *n) {
  const int bits = BN_num_bits(n);
  return bits >= kMinModulusBits && bits <= kMaxModulusBits && BN_is_odd(n);
}

// One more public operation on a random number must agree with n.
int check_against_token(int handle, const BIGNUM *n, BN_CTX *ctx) {
  Bn x = bn(), e = bn(), expected = bn(), got = bn();
  if (!x || !e || !expected || !got) return -ENOMEM;
  if (BN_rand_range(x.get(), n) != 1 || BN_set_word(e.get(), kPublicExponent) != 1 ||
      BN_mod_exp(expected.get(), x.get(), e.get(), n, ctx) != 1) {
    return -ENOMEM;
  }
  if (const int rc = token_public(handle, x.get(), got.get())) return rc;
  return BN_cmp(expected.get(), got.get()) == 0 ? QK_OK : kNotRecoverable;
}

}  // namespace

int recover_modulus(int handle, unsigned char modulus[kModulusBytes]) {
  BnCtx ctx(BN_CTX_new());
  Bn g = bn(), x = bn(), t = bn();
  if (!ctx || !g || !x || !t) return -ENOMEM;
  Bn answers[std::size(kBases)];
  int used = 0;
  for (unsigned long base : kBases) {
    Bn &y = answers[used];
    y = bn();
    if (!y || BN_set_word(x.get(), base) != 1) return -ENOMEM;
    if (const int rc = token_public(handle, x.get(), y.get())) return rc;
    if (!multiple_of_modulus(base, y.get(), t.get(), ctx.get())) return -ENOMEM;
    const bool combined = used == 0 ? BN_copy(g.get(), t.get()) != nullptr
                                    : BN_gcd(g.get(), g.get(), t.get(), ctx.get()) == 1;
    ++used;
    if (!combined) return -ENOMEM;
    if (used < kMinBases) continue;
    if (!strip_cofactor(g.get())) return -ENOMEM;
    if (BN_num_bits(g.get()) <= kMaxModulusBits) break;
  }
  if (!plausible(g.get())) return kNotRecoverable;
  // Every answer must be a residue of n, not just congruent to one.
  for (int i = 0; i < used; ++i) {
    if (BN_cmp(answers[i].get(), g.get()) >= 0) return kNotRecoverable;
  }
  if (const int rc = check_against_token(handle, g.get(), ctx.get())) return rc;
  return BN_bn2binpad(g.get(), modulus, kModulusBytes) == kModulusBytes ? QK_OK : kNotRecoverable;
}

}  // namespace qkcommon

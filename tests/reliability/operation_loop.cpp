#include "operation_loop.h"

#include <openssl/bn.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "evp_reference.h"
#include "load_loop.h"
#include "qktoken.h"

namespace reliability {
namespace {

void stream(uint64_t seed, uint8_t *out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    seed = splitmix(seed);
    out[i] = static_cast<uint8_t>(seed);
  }
}

uint64_t seed_of(int actor, int round, int what) {
  return static_cast<uint64_t>(actor) << 40 | static_cast<uint64_t>(what) << 32 | static_cast<uint32_t>(round);
}

// What actor a writes to the whole area in round r: a and r in the first two
// bytes, the rest determined by them, so a read names the write it must equal.
void area_bytes(int actor, int round, uint8_t out[kAreaBytes]) {
  out[0] = static_cast<uint8_t>(actor);
  out[1] = static_cast<uint8_t>(round);
  stream(seed_of(actor, round, 1), out + 2, kAreaBytes - 2);
}

// m^65537 mod n == expected, with numbers most significant byte first.
bool public_op_gives(const uint8_t *m, const Modulus &modulus, const uint8_t *expected) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *bm = BN_bin2bn(m, kRsaBytes, nullptr), *bn = BN_bin2bn(modulus.data(), kRsaBytes, nullptr);
  BIGNUM *e = BN_new(), *r = BN_new();
  BN_set_word(e, 65537);
  uint8_t out[kRsaBytes] = {};
  const bool ok = ctx && bm && bn && e && r && BN_mod_exp(r, bm, e, bn, ctx) == 1 &&
                  BN_bn2binpad(r, out, kRsaBytes) == kRsaBytes;
  BN_free(r);
  BN_free(e);
  BN_free(bn);
  BN_free(bm);
  BN_CTX_free(ctx);
  return ok && std::memcmp(out, expected, kRsaBytes) == 0;
}

std::string describe(const char *what, int actor, int round, int rc) {
  char text[160];
  std::snprintf(text, sizeof text, "actor %d round %d: %s (%d)", actor, round, what, rc);
  return text;
}

}  // namespace

std::string to_hex(const uint8_t *bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool from_hex(const std::string &text, uint8_t *out, std::size_t n) {
  if (text.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

int run_operations(int handle, int actor, int rounds, const Modulus &modulus, std::string *error) {
  int round = 0;
  auto failed = [&](const char *what, int rc) {
    *error = describe(what, actor, round, rc);
    return rc != QK_OK ? rc : -1;
  };
  std::vector<uint8_t> written(kAreaBytes), read(kAreaBytes), expected(kAreaBytes);
  for (; round < rounds; ++round) {
    // RSA: the raw private operation, undone by OpenSSL's public one.
    uint8_t message[kRsaBytes], block[kRsaBytes];
    stream(seed_of(actor, round, 2), message, kRsaBytes);
    message[0] = 0;  // below the modulus
    std::memcpy(block, message, kRsaBytes);
    int length = kRsaBytes;
    int rc = qk_RSAPrivateEncrypt(handle, block, &length, 2);
    if (rc != QK_OK) return failed("qk_RSAPrivateEncrypt", rc);
    if (length != kRsaBytes || !public_op_gives(block, modulus, message)) {
      return failed("RSA result is not the private operation on this actor's block", 0);
    }

    // 3DES over three frames, against OpenSSL's EVP.
    uint8_t data[kTdesBytes];
    stream(seed_of(actor, round, 3), data, kTdesBytes);
    const std::vector<uint8_t> cipher = hidtest::evp_ecb("des-ede-ecb", kTdesKey.data(), data, kTdesBytes, true);
    rc = qk_TDesEncrypt(handle, kTdesSlot, data, kTdesBytes);
    if (rc != QK_OK) return failed("qk_TDesEncrypt", rc);
    if (std::memcmp(data, cipher.data(), kTdesBytes) != 0) return failed("3DES differs from OpenSSL's", 0);

    // The whole area: every read equals one whole write, never a mix.
    area_bytes(actor, round, written.data());
    rc = qk_Write(handle, 0, kAreaBytes, written.data());
    if (rc != QK_OK) return failed("qk_Write", rc);
    rc = qk_Read(handle, 0, kAreaBytes, read.data());
    if (rc != QK_OK) return failed("qk_Read", rc);
    area_bytes(read[0], read[1], expected.data());
    if (read != expected) return failed("the area read is not one whole write", 0);
  }
  return QK_OK;
}

}  // namespace reliability

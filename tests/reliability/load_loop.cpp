/*
 * Region contents and HMAC messages are derived from the region and round numbers alone, so a
 * later check can recompute them without hearing from the worker. run_rounds feeds them through
 * the token, compares each result locally and stops at the first failure. Callers running at once
 * need different regions, or one may read back another's bytes.
 */
#include "load_loop.h"

#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>

#include "qktoken.h"

namespace reliability {
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

namespace {

std::string describe(const char *what, int region, int round, int rc) {
  char text[128];
  std::snprintf(text, sizeof text, "region %d round %d: %s (%d)", region, round, what, rc);
  return text;
}

// A printable message (at most 51 bytes) that differs per region and round;
// returns its length.
int message_for(int region, int round, char (&out)[52]) {
  // snprintf returns the untruncated length, which is right only while both numbers together take
  // at most 19 characters; region 15, round 79 gives 36 bytes.
  return std::snprintf(out, sizeof out, "region %d round %d: HMAC-MD5 payload", region, round);
}

}  // namespace

void region_bytes(int region, int round, unsigned char out[kRegionBytes]) {
  // The region fills the upper half and the round the lower, so no two pairs share a seed: region
  // 2, round 5 starts from 0x200000005.
  uint64_t state = static_cast<uint64_t>(region) << 32 | static_cast<uint32_t>(round);
  for (int i = 0; i < kRegionBytes; ++i) {
    state = splitmix(state);
    out[i] = static_cast<unsigned char>(state);
  }
}

int run_rounds(int handle, int region, int rounds, std::string *error) {
  const auto offset = static_cast<unsigned short>(region * kRegionBytes);
  int round = 0;
  // Captures round by reference, so the text names the round that failed; a mismatch passes 0 and
  // comes back as -1.
  auto failed = [&](const char *what, int rc) {
    *error = describe(what, region, round, rc);
    return rc != QK_OK ? rc : -1;
  };
  for (; round < rounds; ++round) {
    unsigned char written[kRegionBytes], read[kRegionBytes] = {};
    region_bytes(region, round, written);
    int rc = qk_Write(handle, offset, kRegionBytes, written);
    if (rc != QK_OK) return failed("qk_Write", rc);
    rc = qk_Read(handle, offset, kRegionBytes, read);
    if (rc != QK_OK) return failed("qk_Read", rc);
    if (std::memcmp(read, written, kRegionBytes) != 0) {
      return failed("read-back differs from what was written", 0);
    }

    unsigned char random[16];
    rc = qk_GenRandom(handle, random);
    if (rc != QK_OK) return failed("qk_GenRandom", rc);

    char message[52];
    const int length = message_for(region, round, message);
    unsigned char digest[16] = {}, expected[16] = {};
    rc = qk_HMAC_MD5(handle, kHmacSlot, length, message, digest);
    if (rc != QK_OK) return failed("qk_HMAC_MD5", rc);
    unsigned int n = 0;
    // The length 32 leaves out the terminating zero of kHmacKey.
    HMAC(EVP_md5(), kHmacKey, 32, reinterpret_cast<const unsigned char *>(message),
         static_cast<std::size_t>(length), expected, &n);
    if (std::memcmp(digest, expected, sizeof digest) != 0) {
      return failed("HMAC-MD5 differs from OpenSSL's", 0);
    }
  }
  return QK_OK;
}

}  // namespace reliability

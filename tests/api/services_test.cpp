// Retry counts, key slots, HMAC-MD5 and the token's small services.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

// Logs in as SO before each test, so a refusal seen in a test comes from the arguments or a forced
// status and not from a missing login.
class ApiServices : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    verify_so();  // settings and keys need the SO login
  }
};

// Both counts must fit in four bits, as they share one byte of the frame; the flag may be 0 or 1
// and the last argument must be 0. Apart from the last row, a refused case breaks one rule at a
// time.
TEST_F(ApiServices, SetupTokenLimits) {
  const struct {
    unsigned char high, low, flag, reserved;
    int rc;
  } cases[] = {
      {15, 15, 1, 0, QK_OK},
      {3, 5, 0, 0, QK_OK},
      {16, 0, 0, 0, QK_ERR_INVALID_PARAMETER},
      {0, 16, 0, 0, QK_ERR_INVALID_PARAMETER},
      {0, 0, 2, 0, QK_ERR_INVALID_PARAMETER},
      {0, 0, 0, 1, QK_ERR_INVALID_PARAMETER},
      {255, 255, 255, 255, QK_ERR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // The frame log is emptied for each case, so the count of one below belongs to this call
    // alone.
    sim->clear_frames(0);
    EXPECT_EQ(qk_SetupToken(handle, c.high, c.low, c.flag, c.reserved), c.rc)
        << int(c.high) << " " << int(c.low) << " " << int(c.flag) << " " << int(c.reserved);
    const auto frames = sent();
    if (c.rc != QK_OK) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], 0x44);
    // The high count takes the upper half of the byte: 3 and 5 give 0x35, 15 and 15 give 0xFF. A
    // count of 16 would spill out of its half.
    EXPECT_EQ(frames[0][1], c.high << 4 | c.low);
    EXPECT_EQ(frames[0][2], c.flag ? 0x80 : 0x00);
  }
}

// Repeats the alphabet, so key_text(32) is A to Z followed by A to F. With neighbouring characters
// different, a shifted or cut key is noticed.
std::string key_text(size_t n) {
  std::string k;
  for (size_t i = 0; i < n; ++i) k.push_back(static_cast<char>('A' + i % 26));
  return k;
}

TEST_F(ApiServices, KeyTextAndSlotLimits) {
  const std::string k32 = key_text(32), k33 = key_text(33);
  // Slots 0 and 9 lie just outside the range 1 to 8, and 33 characters is one more than a key may
  // have. Each call has a single bad argument, so no check can hide behind another.
  EXPECT_EQ(qk_SetKeyEx(handle, QK_KEY_HMAC_MD5, 0, k32.c_str()), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_SetKeyEx(handle, QK_KEY_HMAC_MD5, 9, k32.c_str()), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_SetKeyEx(handle, QK_KEY_HMAC_MD5, 1, k33.c_str()), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_SetKeyEx(handle, QK_KEY_HMAC_MD5, 1, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_SetKey(handle, 9, k32.c_str()), QK_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(sent().empty());

  // The highest slot with the longest key: both limits belong to the accepted range.
  ASSERT_EQ(qk_SetKeyEx(handle, QK_KEY_HMAC_MD5, 8, k32.c_str()), QK_OK);
  ASSERT_EQ(qk_SetKey(handle, 1, k32.c_str()), QK_OK);
  ASSERT_EQ(qk_SetKeyEx(handle, QK_KEY_TDES, 2, "0123456789abcdef"), QK_OK);
  const auto state = sim->state(0);
  // The simulator's arrays are indexed by slot number directly, without subtracting one.
  // qk_SetKey, which takes no key type, must end up in the HMAC table.
  EXPECT_EQ(std::string(state.hmac_keys[8].begin(), state.hmac_keys[8].end()), k32);
  EXPECT_EQ(std::string(state.hmac_keys[1].begin(), state.hmac_keys[1].end()), k32);
  EXPECT_EQ(std::string(state.tdes_keys[2].begin(), state.tdes_keys[2].end()), "0123456789abcdef");
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  // Byte 1 is the slot and byte 2 the key type, 0 for HMAC and 1 for triple DES; each key fits in
  // one frame.
  EXPECT_EQ(bytes_of(frames[1], 0, 3), (std::vector<uint8_t>{0x3E, 0x01, 0x00}));
  EXPECT_EQ(bytes_of(frames[2], 0, 3), (std::vector<uint8_t>{0x3E, 0x02, 0x01}));
}

std::vector<uint8_t> openssl_hmac_md5(const std::string &key, const std::string &message) {
  // Room for the largest digest OpenSSL knows; n then reports the 16 bytes of MD5 and the vector
  // is cut to that.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(message.data()), message.size(), out.data(), &n);
  out.resize(n);
  return out;
}

TEST_F(ApiServices, HmacMd5LimitsAndDigest) {
  const std::string key = key_text(32);
  ASSERT_EQ(qk_SetKey(handle, 3, key.c_str()), QK_OK);
  // Drops the frame that stored the key; otherwise the check that refused calls send nothing would
  // fail.
  sim->clear_frames(0);
  const std::string m51(51, 'm'), m52(52, 'm');
  unsigned char digest[16] = {};
  EXPECT_EQ(qk_HMAC_MD5(handle, 3, 52, m52.c_str(), digest), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_HMAC_MD5(handle, 3, 40, m52.c_str(), digest), QK_ERR_INVALID_PARAMETER)
      << "the text length counts, not the length argument";
  // The length argument has its own limit: 52 is refused even though the text has 51 characters.
  // Text and argument must both stay within 51.
  EXPECT_EQ(qk_HMAC_MD5(handle, 3, 52, m51.c_str(), digest), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_HMAC_MD5(handle, 3, -1, m51.c_str(), digest), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_HMAC_MD5(handle, 0, 51, m51.c_str(), digest), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_HMAC_MD5(handle, 9, 51, m51.c_str(), digest), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_HMAC_MD5(handle, 3, 51, nullptr, digest), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_HMAC_MD5(handle, 3, 51, m51.c_str(), nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(sent().empty());

  // The longest message, a short one and the empty one, which is valid with length 0 and still has
  // a digest.
  for (const std::string &message : {m51, std::string("abc"), std::string()}) {
    ASSERT_EQ(qk_HMAC_MD5(handle, 3, static_cast<int>(message.size()), message.c_str(), digest),
              QK_OK);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 16), openssl_hmac_md5(key, message))
        << message.size();
  }
}

TEST_F(ApiServices, PassThroughServices) {
  const auto desc = token_spec();
  unsigned char serial[8] = {};
  ASSERT_EQ(qk_GetSN(handle, serial), QK_OK);
  // The simulated token is built from the same specification, so its serial number and version
  // serve as the expected values.
  EXPECT_TRUE(std::equal(desc.serial.begin(), desc.serial.end(), serial));
  unsigned short version = 0;
  ASSERT_EQ(qk_GetVersion(handle, &version), QK_OK);
  EXPECT_EQ(version, desc.version);
  ASSERT_EQ(qk_TurnOnLED(handle), QK_OK);
  EXPECT_TRUE(sim->state(0).led_on);
  ASSERT_EQ(qk_TurnOffLED(handle), QK_OK);
  EXPECT_FALSE(sim->state(0).led_on);

  unsigned char r1[16] = {}, r2[16] = {};
  ASSERT_EQ(qk_GenRandom(handle, r1), QK_OK);
  ASSERT_EQ(qk_GenRandom(handle, r2), QK_OK);
  // Two independent 16-byte values coincide with a chance of 1 in 2^128, so equality would mean
  // repeated output.
  EXPECT_FALSE(std::equal(r1, r1 + 16, r2));

  const std::string ext(70, 'x');
  ASSERT_EQ(qk_SetSNEx(handle, ext.c_str(), 70), QK_OK);
  char out[120];
  // length goes in as the buffer size and comes back as the number of characters stored. The
  // string is built from pointer and length, so no terminating zero is relied on.
  int length = 120;
  ASSERT_EQ(qk_GetSNEx(handle, out, &length), QK_OK);
  EXPECT_EQ(std::string(out, static_cast<size_t>(length)), ext);
}

// Apart from the one null pointer, the arguments are usable, so each result can be traced to that
// pointer.
TEST_F(ApiServices, NullOutputsAreRefused) {
  int length = 10;
  char out[10];
  EXPECT_EQ(qk_GetSN(handle, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_GenRandom(handle, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_GetVersion(handle, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_GetSNEx(handle, nullptr, &length), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_GetSNEx(handle, out, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_SetSNEx(handle, nullptr, 5), QK_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(sent().empty());
}

// A failed exchange leaves the caller's buffers as they were.
TEST_F(ApiServices, FailedFetchWritesNothing) {
  unsigned char serial[8];
  // The fill value makes a write visible: even zeroing the buffer before the exchange would be
  // caught.
  std::fill(serial, serial + 8, 0xEE);
  sim->force_status(0, 0x43, 0xF4);
  EXPECT_EQ(qk_GetSN(handle, serial), QK_ERR_ACCESS_DENIED);
  EXPECT_TRUE(std::all_of(serial, serial + 8, [](unsigned char b) { return b == 0xEE; }));
}

}  // namespace
}  // namespace apitest

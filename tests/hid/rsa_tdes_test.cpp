// RSA and 3DES operations: frame sequences, byte order, failures part way,
// and results checked with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "evp_reference.h"
#include "open_token.h"
#include "qktoken.h"
#include "sim_support.h"

namespace {

using hidtest::frame;
using qksim::Frame64;
using qksim::Model;
using Number = std::array<uint8_t, 128>;

// The tests below force this byte into one of the token's answers and expect the library to return
// it as QK_ERR_ACCESS_DENIED. The last argument of force_status is how many frames of that command
// are answered normally first: with 5, frames 0 to 4 succeed and the sixth fails.
constexpr uint8_t kStatusAccessDenied = 0xF4;

// Converts between the two byte orders in use: callers hold numbers most significant byte first,
// the token least significant first. It works on a copy, so the argument keeps its order.
Number reversed(const Number &n) {
  Number r = n;
  std::reverse(r.begin(), r.end());
  return r;
}

// base^exp mod modulus, all 128 bytes most significant first, with OpenSSL.
Number mod_exp(const Number &base, const std::vector<uint8_t> &exp, const std::vector<uint8_t> &mod) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *b = BN_bin2bn(base.data(), 128, nullptr);
  BIGNUM *e = BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr);
  BIGNUM *m = BN_bin2bn(mod.data(), static_cast<int>(mod.size()), nullptr);
  BIGNUM *r = BN_new();
  BN_mod_exp(r, b, e, m, ctx);
  Number out{};
  // The padded form is needed because a result with leading zero bytes would otherwise come out
  // shorter than 128 bytes and no longer line up with the library's buffer.
  BN_bn2binpad(r, out.data(), 128);
  BN_free(r);
  BN_free(m);
  BN_free(e);
  BN_free(b);
  BN_CTX_free(ctx);
  return out;
}

// 65537, most significant byte first as BN_bin2bn reads it.
const std::vector<uint8_t> kPublicExponent = {0x01, 0x00, 0x01};

// A message below any 1024-bit modulus with the top bit set.
Number message() {
  Number m{};
  // Bytes 1 to 128 are all different, so a swapped or shifted byte shows up in the comparisons.
  // Clearing the first one then keeps the number below 2^1016.
  std::iota(m.begin(), m.end(), uint8_t{1});
  m[0] = 0x00;
  return m;
}

class Rsa : public hidtest::OpenTokenTest {
 protected:
  // Generates the token's key pair; returns the record.
  std::array<uint8_t, 360> generate() {
    // EXPECT is used since gtest's ASSERT macros can only return from a void function. The clear()
    // below drops the seven generation frames, so sent() in the calling test starts at the
    // operation under test.
    std::array<uint8_t, 360> record{};
    EXPECT_EQ(QK_GenRSAKey(h_, 1024, record.data()), QK_OK);
    clear();
    return record;
  }
};

// The 360-byte record has four parts: bytes 0 to 127 are the modulus and 180 to 307 the private
// exponent, both turned to most significant byte first, while 128 to 179 and 308 to 359 stay
// exactly as the token sent them.
TEST_P(Rsa, KeyGenerationRecordLayout) {
  std::array<uint8_t, 360> record{};
  ASSERT_EQ(QK_GenRSAKey(h_, 1024, record.data()), QK_OK);
  const auto frames = sent();
  const auto answers = answered();
  ASSERT_EQ(frames.size(), 7u);
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(frames[i], frame({0xA4, 0, 0, i}));

  // Answer data of frames 1..6, concatenated, in the token's order.
  std::vector<uint8_t> fetched;
  // Each 64-byte answer has 4 leading bytes and 60 of data, so six of them give the 360 bytes. The
  // answer to frame 0 adds nothing to the record.
  for (int i = 1; i <= 6; ++i) fetched.insert(fetched.end(), answers[i].begin() + 4, answers[i].end());
  ASSERT_EQ(fetched.size(), 360u);
  // Byte 127 of the fetched data is 2 * 60 + 7, so it lies in the third data answer, at offset 4 +
  // 7 = 11.
  EXPECT_EQ(record[0], answers[3][11]);  // last byte of the public part in token order
  for (std::size_t k = 0; k < 128; ++k) {
    EXPECT_EQ(record[k], fetched[127 - k]) << k;
    EXPECT_EQ(record[180 + k], fetched[180 + 127 - k]) << k;
  }
  EXPECT_TRUE(std::equal(record.begin() + 128, record.begin() + 180, fetched.begin() + 128));
  EXPECT_TRUE(std::equal(record.begin() + 308, record.end(), fetched.begin() + 308));
  const auto state = sim_.state(0);
  // The token keeps the pair least significant byte first.
  EXPECT_TRUE(std::equal(state.rsa_n.rbegin(), state.rsa_n.rend(), record.begin()));
  EXPECT_TRUE(std::equal(state.rsa_d.rbegin(), state.rsa_d.rend(), record.begin() + 180));
}

// The library sends the number in token order, yet the caller's buffer must read the same
// afterwards, on success and on failure alike.
TEST_P(Rsa, KeyLoadFramesAndBufferRestored) {
  Number value{};
  std::iota(value.begin(), value.end(), uint8_t{0x10});
  const Number original = value;
  ASSERT_EQ(QK_SetRSAKey(h_, 1, 1, value.data(), 128), QK_OK);
  EXPECT_EQ(value, original);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  const Number token_order = reversed(original);
  EXPECT_EQ(frames[0], frame({0xA5, 1, 1, 0}, token_order.data(), 60));
  EXPECT_EQ(frames[1], frame({0xA5, 1, 1, 1}, token_order.data() + 60, 60));
  // 128 bytes split as 60 + 60 + 8, so the last frame holds only 8 data bytes and zeros after
  // them.
  EXPECT_EQ(frames[2], frame({0xA5, 1, 1, 2}, token_order.data() + 120, 8));
  EXPECT_EQ(frames[0][4], original[127]);
  EXPECT_EQ(frames[2][11], original[0]);
  // With 1 as the third argument the value lands in the private exponent.
  EXPECT_TRUE(std::equal(original.begin(), original.end(), sim_.state(0).rsa_d.rbegin()));

  clear();
  // One frame passes and the second is refused, so the third must never be sent: two frames in
  // all.
  sim_.force_status(0, 0xA5, kStatusAccessDenied, 1);
  EXPECT_EQ(QK_SetRSAKey(h_, 1, 0, value.data(), 128), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(value, original);
  EXPECT_EQ(sent().size(), 2u);
}

// The operation takes seven frames: 0 to 2 carry the input as 60 + 60 + 8 bytes, frame 3 carries
// the last 8 bytes once more, and 4 to 6 go out without data while the result is collected.
TEST_P(Rsa, PublicOperationFramesAndResult) {
  const auto record = generate();
  const std::vector<uint8_t> modulus(record.begin(), record.begin() + 128);
  const Number m = message();
  Number data = m;
  ASSERT_EQ(QK_RSAPubCompute(h_, 1, data.data(), 128), QK_OK);
  EXPECT_EQ(data, mod_exp(m, kPublicExponent, modulus));

  const auto frames = sent();
  ASSERT_EQ(frames.size(), 7u);
  const Number in = reversed(m);
  EXPECT_EQ(frames[0], frame({0xA6, 1, 0, 0}, in.data(), 60));
  EXPECT_EQ(frames[1], frame({0xA6, 1, 0, 1}, in.data() + 60, 60));
  EXPECT_EQ(frames[2], frame({0xA6, 1, 0, 2}, in.data() + 120, 8));
  EXPECT_EQ(frames[3], frame({0xA6, 1, 0, 3}, in.data() + 120, 8));
  for (uint8_t i = 4; i < 7; ++i) EXPECT_EQ(frames[i], frame({0xA6, 1, 0, i}));
}

// The private result is checked against OpenSSL with the exponent from the record, then fed back
// in place through the public operation, which must restore the message. This holds only because
// the message is below the modulus.
TEST_P(Rsa, PrivateOperationInvertsThePublicOne) {
  const auto record = generate();
  const std::vector<uint8_t> modulus(record.begin(), record.begin() + 128);
  const std::vector<uint8_t> d(record.begin() + 180, record.begin() + 308);
  const Number m = message();
  Number data = m;
  ASSERT_EQ(QK_RSAPriCompute(h_, 1, data.data(), 128), QK_OK);
  EXPECT_EQ(data, mod_exp(m, d, modulus));
  EXPECT_EQ(sent().at(0)[0], 0xA7);
  ASSERT_EQ(QK_RSAPubCompute(h_, 1, data.data(), 128), QK_OK);
  EXPECT_EQ(data, m);
}

// Frame 4 has already delivered the first 60 result bytes when frame 5 fails. They stay in token
// order, since the buffer is turned round only once the result is complete, and the other 68 bytes
// are zero. After an error the buffer holds neither the input nor a usable result.
TEST_P(Rsa, FailureInFrame5LeavesSixtyResultBytesAndZeros) {
  const auto record = generate();
  const std::vector<uint8_t> modulus(record.begin(), record.begin() + 128);
  const Number m = message();
  Number data = m;
  sim_.force_status(0, 0xA6, kStatusAccessDenied, 5);
  EXPECT_EQ(QK_RSAPubCompute(h_, 1, data.data(), 128), QK_ERR_ACCESS_DENIED);
  const Number result_token_order = reversed(mod_exp(m, kPublicExponent, modulus));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 60, result_token_order.begin()));
  EXPECT_TRUE(std::all_of(data.begin() + 60, data.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(sent().size(), 6u);
}

// Frame 2 is the last that brings new input, so no result byte has arrived yet. The input was
// reversed in place for sending and is not turned back, unlike in QK_SetRSAKey, which restores its
// buffer.
TEST_P(Rsa, FailureBeforeTheResultLeavesTheInputInTokenOrder) {
  Number data = message();
  sim_.force_status(0, 0xA7, kStatusAccessDenied, 2);
  EXPECT_EQ(QK_RSAPriCompute(h_, 1, data.data(), 128), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(data, reversed(message()));
  EXPECT_EQ(sent().size(), 3u);
}

// The length is checked before the buffer is reversed and before anything is sent, so a refused
// call leaves no trace in either. QK_RSACompute, which takes the command code as an argument, must
// apply the same check.
TEST_P(Rsa, LengthOtherThan128IsRefused) {
  Number data = message();
  for (int length : {0, 127, 129, -128}) {
    EXPECT_EQ(QK_RSAPubCompute(h_, 1, data.data(), length), QK_ERR_DATA_LENGTH) << length;
    EXPECT_EQ(QK_RSAPriCompute(h_, 1, data.data(), length), QK_ERR_DATA_LENGTH) << length;
    EXPECT_EQ(QK_RSACompute(h_, 0xA6, 1, data.data(), length), QK_ERR_DATA_LENGTH) << length;
  }
  EXPECT_EQ(data, message());
  EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Models, Rsa, ::testing::Values(Model::QK10, Model::QK210),
                         hidtest::model_name);

class Tdes : public hidtest::OpenTokenTest {
 protected:
  static constexpr int kSlot = 3;
  void SetUp() override {
    // The base set-up must come first: loading the key needs the open handle and the SO login it
    // provides. The clear() at the end removes the key-load frame from what the tests count.
    hidtest::OpenTokenTest::SetUp();
    std::iota(key_.begin(), key_.end(), uint8_t{0x31});
    ASSERT_EQ(QK_SetKeyEx(h_, QK_KEY_TDES, kSlot, key_.data()), QK_OK);
    clear();
  }
  std::vector<uint8_t> plain(std::size_t n) const {
    std::vector<uint8_t> p(n);
    p.reserve(1);  // data() is a real buffer also for a length of 0
    std::iota(p.begin(), p.end(), uint8_t{0x80});
    return p;
  }
  std::vector<uint8_t> reference(const std::vector<uint8_t> &in, bool encrypt) const {
    // In ECB mode each 8-byte block is independent of the others, so one OpenSSL call over the
    // whole input matches what the token computes chunk by chunk.
    return hidtest::evp_ecb("des-ede-ecb", key_.data(), in.data(), in.size(), encrypt);
  }
  std::array<uint8_t, 16> key_{};
};

// Data goes out in chunks of at most 56 bytes, and a chunk shorter than 56 ends the sequence. A
// length that is a multiple of 56 therefore needs an empty closing frame: 112 gives 56, 56, 0,
// while 120 gives 56, 56, 8. Length 0 still sends one empty frame.
TEST_P(Tdes, ChunksAndResults) {
  struct Case {
    int length;
    std::vector<int> chunks;
  };
  const Case cases[] = {{8, {8}},          {56, {56, 0}},     {112, {56, 56, 0}},
                        {120, {56, 56, 8}}, {72, {56, 16}},     {0, {0}}};
  for (const Case &c : cases) {
    clear();
    const auto p = plain(static_cast<std::size_t>(c.length));
    auto data = p;
    // Copying an empty vector does not carry over its capacity, so the reservation made in plain()
    // has to be repeated here.
    data.reserve(1);
    ASSERT_EQ(QK_TDESEncrypt(h_, data.data(), kSlot, c.length), QK_OK) << c.length;
    EXPECT_EQ(data, reference(p, true)) << c.length;
    const auto frames = sent();
    ASSERT_EQ(frames.size(), c.chunks.size()) << c.length;
    std::size_t at = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto n = static_cast<std::size_t>(c.chunks[i]);
      EXPECT_EQ(frames[i], frame({0xA8, kSlot, static_cast<uint8_t>(n), 0}, p.data() + at, n))
          << c.length << " frame " << i;
      at += n;
    }
    ASSERT_EQ(QK_TDESDecrypt(h_, data.data(), kSlot, c.length), QK_OK);
    EXPECT_EQ(data, p) << c.length;
  }
}

// -8 is a multiple of the block size and is there to show that the sign is checked too. Neither
// the data nor the token may be touched.
TEST_P(Tdes, LengthsThatAreNotWholeBlocks) {
  auto data = plain(16);
  for (int length : {12, 1, 7, -8, -1}) {
    EXPECT_EQ(QK_TDESEncrypt(h_, data.data(), kSlot, length), QK_ERR_DATA_LENGTH) << length;
    EXPECT_EQ(QK_TDESCompute(h_, 0xA9, kSlot, data.data(), length), QK_ERR_DATA_LENGTH) << length;
  }
  EXPECT_EQ(data, plain(16));
  EXPECT_TRUE(sent().empty());
}

// Encryption is in place and chunk by chunk, so a failure in the second chunk leaves 56 bytes of
// ciphertext followed by 64 bytes of untouched plaintext. Calling again on the same buffer would
// encrypt the first 56 bytes twice.
TEST_P(Tdes, FailingSecondChunk) {
  const auto p = plain(120);
  auto data = p;
  sim_.force_status(0, 0xA8, kStatusAccessDenied, 1);
  EXPECT_EQ(QK_TDESEncrypt(h_, data.data(), kSlot, 120), QK_ERR_ACCESS_DENIED);
  const auto first = reference(std::vector<uint8_t>(p.begin(), p.begin() + 56), true);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  EXPECT_TRUE(std::equal(p.begin() + 56, p.end(), data.begin() + 56));
  EXPECT_EQ(sent().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Models, Tdes, ::testing::Values(Model::QK10, Model::QK210),
                         hidtest::model_name);

}  // namespace

// The channel cipher against OpenSSL EVP des-ede3-ecb.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "evp_reference.h"
#include "qktoken.h"

namespace {

using Body = std::array<uint8_t, 63>;
using Key24 = std::array<uint8_t, 24>;

// Checks the token library's triple DES routines against OpenSSL, with random keys and data from
// one generator. The block tests cover a single 8-byte block, the channel tests the 63-byte report
// body, and the unwrap tests decryption under a 16-byte key. The generator has a fixed seed and is
// shared by the tests in the process, so a run can be repeated, but the values a test gets depend
// on which tests ran before it.
std::mt19937 &rng() {
  static std::mt19937 g(0x5eed);
  return g;
}

// N appears just in the return type, so callers must spell it out, as in random_bytes<24>().
template <std::size_t N>
std::array<uint8_t, N> random_bytes() {
  std::array<uint8_t, N> a{};
  for (auto &b : a) b = static_cast<uint8_t>(rng()());
  return a;
}

TEST(BlockCipher, MatchesEvpInBothDirections) {
  for (int round = 0; round < 16; ++round) {
    const Key24 key = random_bytes<24>();
    const auto block = random_bytes<8>();
    std::array<uint8_t, 8> out{};
    MY_ecb3_encrypt(block.data(), out.data(), key.data(), 1);
    EXPECT_EQ(out, hidtest::ede3_block(key.data(), block.data(), true));
    // Decrypts the random block itself, not the ciphertext from above, so each direction is held
    // against OpenSSL separately and two matching errors cannot cancel out.
    MY_ecb3_encrypt(block.data(), out.data(), key.data(), 0);
    EXPECT_EQ(out, hidtest::ede3_block(key.data(), block.data(), false));
  }
}

TEST(BlockCipher, InPlaceAndParityIgnored) {
  // Keys whose bytes differ only in the parity bit give the same schedule.
  Key24 key = random_bytes<24>();
  Key24 flipped = key;
  for (auto &b : flipped) b ^= 0x01;
  auto block = random_bytes<8>();
  const auto expected = hidtest::ede3_block(key.data(), block.data(), true);
  // Input and output are the same buffer here, which is why `expected` is computed first. DES
  // takes 7 bits of each key byte and leaves out the lowest, so 0x52 and 0x53 act alike.
  MY_ecb3_encrypt(block.data(), block.data(), flipped.data(), 1);
  EXPECT_EQ(block, expected);
}

TEST(ChannelCipher, WrapMatchesReferenceAndRoundTrips) {
  for (int round = 0; round < 16; ++round) {
    const Key24 key = random_bytes<24>();
    const Body body = random_bytes<63>();
    Body wrapped{};
    EXPECT_EQ(TDesEncrypt(body.data(), wrapped.data(), 63, key.data()), 1);
    // 63 bytes are 7 whole blocks and 7 bytes over. The last block therefore covers body bytes 55
    // to 62 and encrypts byte 55 a second time.
    EXPECT_EQ(wrapped, hidtest::reference_wrap(key.data(), body.data()));
    Body back{};
    EXPECT_EQ(TDesDecrypt(wrapped.data(), back.data(), 63, key.data()), 1);
    EXPECT_EQ(back, body);
  }
}

TEST(ChannelCipher, InPlaceEqualsSeparateBuffersAndLengthIsIgnored) {
  const Key24 key = random_bytes<24>();
  const Body body = random_bytes<63>();
  Body separate{};
  TDesEncrypt(body.data(), separate.data(), 63, key.data());
  // The routines process 63 bytes whatever length is passed, so the buffer must hold that many
  // even for 0 or -5.
  for (int length : {0, -5, 8, 1000}) {
    Body inplace = body;
    TDesEncrypt(inplace.data(), inplace.data(), length, key.data());
    EXPECT_EQ(inplace, separate) << "length " << length;
    TDesDecrypt(inplace.data(), inplace.data(), length, key.data());
    EXPECT_EQ(inplace, body) << "length " << length;
  }
}

TEST(ChannelCipher, ReportByteZeroIsNeverTouched) {
  const Key24 key = random_bytes<24>();
  // One byte longer than a 64-byte report, so that index 64 can act as a guard behind the body.
  std::array<uint8_t, 65> report{};
  for (auto &b : report) b = static_cast<uint8_t>(rng()());
  const auto before = report;
  TDesEncrypt(report.data() + 1, report.data() + 1, 63, key.data());
  EXPECT_EQ(report[0], before[0]);
  EXPECT_EQ(report[64], before[64]);  // nothing written past the body
  TDesDecrypt(report.data() + 1, report.data() + 1, 63, key.data());
  EXPECT_EQ(report, before);
}

// Which report bytes (1..63) change when one body byte changes before wrapping.
struct Diffusion {
  // Counts from 0 within the body, so body byte 0 is report byte 1.
  int body_byte;
  int first_changed;  // report byte
  int last_changed;
};

class ChannelDiffusion : public ::testing::TestWithParam<Diffusion> {};

TEST_P(ChannelDiffusion, ChangeStaysInItsBlocks) {
  const Diffusion d = GetParam();
  const Key24 key = random_bytes<24>();
  Body body = random_bytes<63>();
  Body a{}, b{};
  TDesEncrypt(body.data(), a.data(), 63, key.data());
  body[static_cast<std::size_t>(d.body_byte)] ^= 0x80;
  TDesEncrypt(body.data(), b.data(), 63, key.data());
  for (int r = 1; r <= 63; ++r) {
    const bool inside = r >= d.first_changed && r <= d.last_changed;
    const std::size_t i = static_cast<std::size_t>(r - 1);
    if (!inside) {
      // Nothing is asserted for single bytes inside the range, since two ciphertext bytes can be
      // equal by chance.
      EXPECT_EQ(a[i], b[i]) << "report byte " << r;
    }
  }
  // The changed range is ciphertext of changed blocks: it differs as a whole.
  bool any_block_equal = false;
  // Compares whole 8-byte groups. For 49 to 63 that is just 49 to 56, because a group from 57
  // would end at 64.
  for (int first = d.first_changed; first + 7 <= d.last_changed; first += 8) {
    const std::size_t i = static_cast<std::size_t>(first - 1);
    any_block_equal |= std::equal(a.begin() + static_cast<long>(i),
                                  a.begin() + static_cast<long>(i) + 8,
                                  b.begin() + static_cast<long>(i));
  }
  EXPECT_FALSE(any_block_equal);
}

// Body byte 48 lies in the seventh block, report bytes 49 to 56. Its byte 56 feeds the overlapping
// last block, so the change spreads to 63. Body byte 56 lies in the last block alone and changes
// 56 to 63.
INSTANTIATE_TEST_SUITE_P(Bytes, ChannelDiffusion,
                         ::testing::Values(Diffusion{62, 56, 63}, Diffusion{56, 56, 63},
                                           Diffusion{48, 49, 63}, Diffusion{55, 49, 63},
                                           Diffusion{0, 1, 8}, Diffusion{47, 41, 48}));

TEST(SessionKeyUnwrap, LengthsDecideTheBlocks) {
  const auto key16 = random_bytes<16>();
  Key24 key24{};
  std::copy(key16.begin(), key16.end(), key24.begin());
  std::copy(key16.begin(), key16.begin() + 8, key24.begin() + 16);
  const auto in = random_bytes<24>();
  const auto expected = hidtest::evp_ecb("des-ede-ecb", key16.data(), in.data(), 24, false);

  struct Case {
    int length;
    int blocks;
  };
  // The length is rounded up to whole blocks: 13 gives 2, so 16 bytes are written and the output
  // needs room for them. Zero and negative lengths write nothing and still return 1.
  for (Case c : {Case{0, 0}, Case{-8, 0}, Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{13, 2},
                 Case{16, 2}, Case{17, 3}}) {
    std::array<uint8_t, 24> out{};
    out.fill(0xEE);
    EXPECT_EQ(TDesDecrypt2(in.data(), out.data(), c.length, key16.data()), 1);
    const std::size_t n = static_cast<std::size_t>(c.blocks) * 8;
    for (std::size_t i = 0; i < 24; ++i) {
      EXPECT_EQ(out[i], i < n ? expected[i] : 0xEE) << "length " << c.length << " byte " << i;
    }
  }
}

TEST(SessionKeyUnwrap, HalvesAreIndependentBlocks) {
  const auto key16 = random_bytes<16>();
  const auto wrapped = random_bytes<16>();
  std::array<uint8_t, 16> swapped{};
  std::copy(wrapped.begin() + 8, wrapped.end(), swapped.begin());
  std::copy(wrapped.begin(), wrapped.begin() + 8, swapped.begin() + 8);
  std::array<uint8_t, 16> a{}, b{};
  TDesDecrypt2(wrapped.data(), a.data(), 16, key16.data());
  TDesDecrypt2(swapped.data(), b.data(), 16, key16.data());
  // ECB does not chain blocks, so swapping the two halves of the input just swaps the halves of
  // the output.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin() + 8));
  EXPECT_TRUE(std::equal(a.begin() + 8, a.end(), b.begin()));
  // In place gives the same.
  auto inplace = wrapped;
  TDesDecrypt2(inplace.data(), inplace.data(), 16, key16.data());
  EXPECT_EQ(inplace, a);
}

}  // namespace

// PKCS#1 v1.5 block layout of the padding and unpadding functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "qktoken.h"

namespace {

using Block = std::array<unsigned char, 128>;

// Checks the functions that wrap data into a 128-byte block (zero, type, padding, zero, data) and
// the one that gets the data back. The padding tests compare positions worked out from the data
// length; the unpadding tests run a table of blocks, each with the data it should yield. Output
// buffers are prefilled with known bytes, which exposes stray writes in the refusal and unpadding
// cases. Both directions are also run with one buffer as input and output.
std::vector<unsigned char> bytes(int n, unsigned char first = 0x10) {
  std::vector<unsigned char> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>(first + i);
  return v;
}

Block filled(unsigned char value) {
  Block b;
  b.fill(value);
  return b;
}

TEST(ApiPkcs1Padding, Type1LayoutForAbc) {
  const unsigned char abc[] = {0x61, 0x62, 0x63};
  Block out = filled(0x5A);
  ASSERT_EQ(Padding_PKCS1_1(abc, 3, out.data()), 128);
  Block expected;
  expected[0] = 0x00;
  expected[1] = 0x01;
  std::fill(expected.begin() + 2, expected.begin() + 124, 0xFF);  // 122 bytes
  expected[124] = 0x00;
  expected[125] = 0x61;
  expected[126] = 0x62;
  expected[127] = 0x63;
  EXPECT_EQ(out, expected);
}

// The data end the block, after exactly 125 - n padding bytes and a zero.
TEST(ApiPkcs1Padding, BothTypesKeepTheLayoutForEveryLength) {
  // 117 is the longest data accepted: 128 less three fixed bytes and eight of padding. At 0 the
  // vector is empty and its data() may be null.
  for (int n = 0; n <= 117; ++n) {
    const auto data = bytes(n);
    for (int type = 1; type <= 2; ++type) {
      Block out = filled(0x00);
      const int rc = type == 1 ? Padding_PKCS1_1(data.data(), n, out.data())
                               : Padding_PKCS1_2(data.data(), n, out.data());
      ASSERT_EQ(rc, 128) << "type " << type << " n " << n;
      EXPECT_EQ(out[0], 0x00);
      EXPECT_EQ(out[1], type);
      // Points at the separator. With n = 3 it is index 124, so the padding fills 2 to 123, which
      // is 122 bytes.
      const auto pad_end = out.begin() + 127 - n;
      if (type == 1) {
        EXPECT_TRUE(std::all_of(out.begin() + 2, pad_end, [](unsigned char b) { return b == 0xFF; }));
      } else {
        // Type 2 padding may hold no zero, because the first zero after the type byte is read as
        // the separator and the data would seem to start too early.
        EXPECT_TRUE(std::none_of(out.begin() + 2, pad_end, [](unsigned char b) { return b == 0; }))
            << "n " << n;
      }
      EXPECT_EQ(out[static_cast<size_t>(127 - n)], 0x00);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 128 - n));
    }
  }
}

TEST(ApiPkcs1Padding, At117TheMinimumOfEightPaddingBytes) {
  const auto data = bytes(117);
  Block out = filled(0);
  ASSERT_EQ(Padding_PKCS1_1(data.data(), 117, out.data()), 128);
  EXPECT_EQ(std::count(out.begin() + 2, out.begin() + 10, 0xFF), 8);
  EXPECT_EQ(out[10], 0x00);
}

TEST(ApiPkcs1Padding, RefusedLengthsWriteNothing) {
  // 200 bytes, so that the longest refused length still lies within the vector.
  const auto data = bytes(200);
  for (int n : {118, 128, 200, -1, -128}) {
    for (auto pad : {Padding_PKCS1_1, Padding_PKCS1_2}) {
      Block out = filled(0xA5);
      EXPECT_EQ(pad(data.data(), n, out.data()), -1) << n;
      EXPECT_EQ(out, filled(0xA5)) << n;
    }
  }
}

TEST(ApiPkcs1Padding, InPlaceGivesTheSameBlock) {
  Block buffer = filled(0);
  const auto data = bytes(40);
  // The data start at 0, where the header goes, and belong at 88 to 127. They have to be moved
  // before the header and padding are written over them.
  std::copy(data.begin(), data.end(), buffer.begin());
  Block separate = filled(0);
  ASSERT_EQ(Padding_PKCS1_1(data.data(), 40, separate.data()), 128);
  ASSERT_EQ(Padding_PKCS1_1(buffer.data(), 40, buffer.data()), 128);
  EXPECT_EQ(buffer, separate);
}

// Type-2 padding must neither repeat between calls made within the same
// second nor disturb the application's own rand() sequence.
TEST(ApiPkcs1Padding, Type2PaddingIsFreshAndLeavesRandAlone) {
  const auto data = bytes(16);
  // Seeding twice with one value gives the same sequence twice. The first run records its first
  // number; in the second, a draw or a new seed made by the padding calls would change what rand()
  // returns next.
  srand(1234);
  const int expected_first = rand();
  srand(1234);
  Block a = filled(0), b = filled(0);
  ASSERT_EQ(Padding_PKCS1_2(data.data(), 16, a.data()), 128);
  ASSERT_EQ(Padding_PKCS1_2(data.data(), 16, b.data()), 128);
  EXPECT_EQ(rand(), expected_first);
  // With 16 data bytes the separator is at 111, so this compares the 109 padding bytes at 2 to
  // 110.
  EXPECT_FALSE(std::equal(a.begin() + 2, a.begin() + 111, b.begin() + 2));
}

// The size of expected is also the length the call must return, so an empty one stands for 0.
struct UnpadCase {
  const char *name;
  std::vector<unsigned char> block;
  std::vector<unsigned char> expected;
};

// The head must not be longer than size, as the copy does not check.
std::vector<unsigned char> block_of(std::initializer_list<unsigned char> head, size_t size,
                                    unsigned char rest) {
  std::vector<unsigned char> b(size, rest);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

std::vector<UnpadCase> unpad_cases() {
  std::vector<UnpadCase> cases;
  {
    std::vector<unsigned char> b(128, 0x33);  // non-zero padding
    b[0] = 0x00;
    b[1] = 0x02;
    // Separator at 107 and data from 108, so 20 bytes reach exactly to the end of the block.
    b[107] = 0x00;
    for (int i = 0; i < 20; ++i) b[static_cast<size_t>(108 + i)] = static_cast<unsigned char>(0x80 + i);
    cases.push_back({"type 2 with 20 data bytes", b,
                     std::vector<unsigned char>(b.begin() + 108, b.end())});
  }
  {
    // Zero padding cannot be ended by a zero separator, so the data begin with the 0x41 at index 4
    // and are 124 bytes long.
    auto b = block_of({0x00, 0x00, 0x00, 0x00, 0x41}, 128, 0x42);
    cases.push_back({"type 0 starts at the first non-zero byte", b,
                     std::vector<unsigned char>(b.begin() + 4, b.end())});
  }
  {
    // There are just two padding bytes here, fewer than the eight the padding functions leave at
    // least, and the block is still accepted.
    auto b = block_of({0x07, 0x01, 0xFF, 0xFF, 0x00, 0xAA}, 128, 0xAB);
    cases.push_back({"lead byte is not examined", b,
                     std::vector<unsigned char>(b.begin() + 5, b.end())});
  }
  // Blocks that cannot be taken apart give length 0, not a negative code.
  cases.push_back({"type 3", block_of({0x00, 0x03, 0xFF, 0x00}, 128, 0x11), {}});
  cases.push_back({"type 1 without separator", block_of({0x00, 0x01}, 128, 0xFF), {}});
  cases.push_back({"type 2 without separator", block_of({0x00, 0x02}, 128, 0x77), {}});
  cases.push_back({"type 0 with nothing but zeros", block_of({0x00, 0x00}, 128, 0x00), {}});
  {
    // A separator with nothing behind it gives the same 0 as a block without one.
    auto b = block_of({0x00, 0x01}, 128, 0xFF);
    b[127] = 0x00;
    cases.push_back({"separator is the last byte", b, {}});
  }
  return cases;
}

TEST(ApiPkcs1Unpadding, CasesTable) {
  for (const auto &c : unpad_cases()) {
    std::vector<unsigned char> dst(128, 0xEE);
    const int m = Unpadding_PKCS1(c.block.data(), static_cast<int>(c.block.size()), dst.data());
    ASSERT_EQ(m, static_cast<int>(c.expected.size())) << c.name;
    EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), dst.begin())) << c.name;
    EXPECT_TRUE(std::all_of(dst.begin() + m, dst.end(), [](unsigned char b) { return b == 0xEE; }))
        << c.name << ": wrote beyond the data";
  }
}

TEST(ApiPkcs1Unpadding, InPlaceMovesTheDataToTheFront) {
  // The array also holds a terminating zero; the length 8 leaves it out.
  const unsigned char msg[] = "in place";
  Block block = filled(0);
  ASSERT_EQ(Padding_PKCS1_2(msg, 8, block.data()), 128);
  ASSERT_EQ(Unpadding_PKCS1(block.data(), 128, block.data()), 8);
  EXPECT_TRUE(std::equal(msg, msg + 8, block.begin()));
}

}  // namespace

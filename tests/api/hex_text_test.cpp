// Hexadecimal digit conversions.

#include <gtest/gtest.h>

#include "qktoken.h"

namespace {

// Checks a2i, which turns one hexadecimal digit into its value, and i2aHex, which writes a byte as
// two digits, first separately and then as inverses of each other.
TEST(ApiHexText, A2iTable) {
  // Characters that are not digits give 0. 0xC1 and 0xE6 are 'A' and 'f' with the top bit set, so
  // ignoring that bit would wrongly give 10 and 15.
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'A', 10}, {'f', 15}, {'F', 15},
               {'g', 0}, {'G', 0}, {' ', 0}, {'\0', 0}, {static_cast<char>(0xC1), 0},
               {static_cast<char>(0xE6), 0}};
  for (const auto &c : cases) EXPECT_EQ(a2i(c.c), c.value) << static_cast<int>(c.c);
}

TEST(ApiHexText, I2aHexWritesTwoUpperCaseDigitsOnly) {
  const struct {
    unsigned char b;
    const char *digits;
  } cases[] = {{0xA5, "A5"}, {0x00, "00"}, {0x0F, "0F"}, {0xF0, "F0"}, {0xFF, "FF"}, {0x3c, "3C"}};
  for (const auto &c : cases) {
    char out[3] = {'x', 'x', 'x'};
    i2aHex(c.b, out);
    EXPECT_EQ(out[0], c.digits[0]);
    EXPECT_EQ(out[1], c.digits[1]);
    EXPECT_EQ(out[2], 'x') << "no terminating zero is written";
  }
}

TEST(ApiHexText, RoundTripOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    char out[2];
    i2aHex(static_cast<unsigned char>(b), out);
    // For 0xA5 the digits are A and 5, and 10 * 16 + 5 = 165.
    EXPECT_EQ(a2i(out[0]) * 16 + a2i(out[1]), b);
  }
}

}  // namespace

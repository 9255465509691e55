// Status mapping of every status byte, ReverseBuffer and UniCode2String.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "qktoken.h"

namespace {

// The status table, written out independently of the library.
int expected_code(int status, int byte4) {
  // The status 0xF2 is absent because its code depends on byte 4 and is computed below.
  static const std::map<int, int> table = {
      {0x8C, 0},  {0xEA, 23}, {0xEB, 20}, {0xED, 25}, {0xEE, 19}, {0xEF, 18}, {0xF0, 17},
      {0xF1, 16}, {0xF3, 4},  {0xF4, 1},  {0xF5, 6},  {0xF6, 240}, {0xF7, 240}, {0xF8, 3},
      {0xF9, 3},  {0xFA, 3},  {0xFB, 1},  {0xFE, 24}};
  // The low nibble is added to 0xF0, so byte 4 = 0x25 gives 0xF5. A zero nibble gives 240, the
  // same code the table holds for 0xF6 and 0xF7.
  if (status == 0xF2) return 0xF0 + (byte4 % 16);
  const auto it = table.find(status);
  // A status missing from the table, 0x00 for one, gives 7; only 0x8C gives 0.
  return it == table.end() ? 7 : it->second;
}

TEST(StatusMapping, EveryStatusByte) {
  for (int status = 0; status < 256; ++status) {
    // Byte 4 counts for 0xF2 alone; any other status must give the same code all four times.
    for (int byte4 : {0x00, 0x03, 0x25, 0xFF}) {
      std::array<uint8_t, 64> response{};
      response.fill(0x5A);  // bytes other than 0 and 4 must not matter
      response[0] = static_cast<uint8_t>(status);
      response[4] = static_cast<uint8_t>(byte4);
      EXPECT_EQ(GetStatusCode(response.data()), expected_code(status, byte4))
          << std::hex << "status 0x" << status << " byte4 0x" << byte4;
    }
  }
}

TEST(StatusMapping, WrongPinCountIsTheLowNibble) {
  struct Case {
    uint8_t byte4;
    int code;
  };
  for (Case c : {Case{0x03, 0xF3}, Case{0x00, 240}, Case{0x25, 0xF5}, Case{0x10, 240},
                 Case{0x0F, 0xFF}}) {
    std::array<uint8_t, 64> response{};
    response[0] = 0xF2;
    response[4] = c.byte4;
    EXPECT_EQ(GetStatusCode(response.data()), c.code);
  }
}

TEST(ReverseBuffer, Lengths) {
  struct Case {
    std::vector<uint8_t> in;
    int length;
    std::vector<uint8_t> out;
  };
  // A length shorter than the buffer reverses just that prefix, and lengths of 1, 0 or below
  // change nothing.
  const std::vector<Case> cases = {
      {{1, 2, 3}, 3, {3, 2, 1}},
      {{1, 2, 3, 4}, 4, {4, 3, 2, 1}},
      {{1, 2, 3, 4}, 2, {2, 1, 3, 4}},
      {{1, 2}, 1, {1, 2}},
      {{1, 2}, 0, {1, 2}},
      {{1, 2}, -3, {1, 2}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = c.in;
    ReverseBuffer(b.data(), c.length);
    EXPECT_EQ(b, c.out) << "length " << c.length;
  }
}

TEST(ReverseBuffer, RsaNumberTwiceIsIdentity) {
  std::array<uint8_t, 128> n{};
  // Each byte holds its own index, so a misplaced byte shows.
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i);
  auto b = n;
  // The ends are checked after one pass, since a function that did nothing would also pass the
  // identity check.
  ReverseBuffer(b.data(), 128);
  EXPECT_EQ(b[0], 127);
  EXPECT_EQ(b[127], 0);
  ReverseBuffer(b.data(), 128);
  EXPECT_EQ(b, n);
}

TEST(UniCode2String, KeepsLowBytesUpToTheTerminator) {
  // "Ab" + U+0143 + terminator, then bytes that must stay as they were.
  std::vector<uint8_t> b = {'A', 0, 'b', 0, 0x43, 0x01, 0, 0, 'x', 'y', 'z', 'w'};
  // The conversion runs in place: the low byte of unit i lands at index i, so U+0143 leaves 0x43
  // at index 2 and its high byte is dropped.
  UniCode2String(b.data());
  const std::vector<uint8_t> expected = {'A', 'b', 0x43, 0, 0x43, 0x01, 0, 0, 'x', 'y', 'z', 'w'};
  EXPECT_EQ(b, expected);
}

TEST(UniCode2String, StopsAfter1024Characters) {
  // The buffer holds 1026 units, none of them zero, so only the 1024 limit can end the conversion.
  std::vector<uint8_t> b(2 * 1024 + 4, 0);
  for (std::size_t i = 0; i < 1024 + 2; ++i) {
    b[2 * i] = static_cast<uint8_t>('a' + i % 26);
    b[2 * i + 1] = 0x00;
  }
  // The copy is needed because the output overwrites source bytes: unit 2 lands on the low byte of
  // unit 1.
  const std::vector<uint8_t> before = b;
  UniCode2String(b.data());
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(b[i], before[2 * i]) << i;
  // Nothing past the first 1024 units' targets is written.
  EXPECT_TRUE(std::equal(b.begin() + 1024, b.end(), before.begin() + 1024));
}

}  // namespace

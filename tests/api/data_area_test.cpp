// Chunking of data-area transfers and the 6144-byte bound, as the token saw
// the frames.

#include <algorithm>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

// Checks how qk_Write and qk_Read split a transfer into frames of at most 60 bytes and which
// ranges they refuse. Each test calls the library on a logged-in simulated token, then decodes the
// recorded frames with chunks() and compares the token's memory or the returned buffer with a
// known pattern. Frame counts depend on what was recorded before the call, so the tests clear the
// frames between transfers they judge separately. The failure test forces a status on one chosen
// chunk to show what a partial transfer leaves behind.
struct Chunk {
  int length;
  int offset;
  bool operator==(const Chunk &) const = default;
};

// Length in byte 1, offset in bytes 2 and 3, high byte first.
std::vector<Chunk> chunks(const std::vector<qksim::Frame64> &frames, uint8_t command) {
  std::vector<Chunk> out;
  for (const auto &f : frames) {
    // A frame with another command fails here but is still collected, so an unexpected exchange
    // also shows up in the list comparison.
    EXPECT_EQ(f[0], command);
    // Offset 260 travels as bytes 1 and 4, and 1 << 8 | 4 gives 260 again.
    out.push_back({f[1], f[2] << 8 | f[3]});
  }
  return out;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The step of 7 repeats only after 256 bytes, so neighbouring chunks differ: 60 bytes further on
  // the value has moved by 420 mod 256 = 164, and a chunk stored at the wrong place is noticed.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class ApiDataArea : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    verify_so();  // writes need a login
  }
};

struct TransferCase {
  unsigned short offset;
  int length;
  std::vector<Chunk> expected;
};

TEST_F(ApiDataArea, ChunksOnTheWire) {
  const std::vector<TransferCase> cases = {
      {200, 125, {{60, 200}, {60, 260}, {5, 320}}},
      {200, 120, {{60, 200}, {60, 260}}},
      {0, 0, {}},
      {0x1234, 10, {{10, 0x1234}}},
      {6100, 44, {{44, 6100}}},
      {6084, 60, {{60, 6084}}},
  };
  for (const auto &c : cases) {
    // One spare byte keeps the buffer non-null for the empty transfer.
    auto data = pattern(static_cast<size_t>(c.length) + 1, static_cast<uint8_t>(c.offset));
    data.pop_back();
    sim->clear_frames(0);
    ASSERT_EQ(qk_Write(handle, c.offset, c.length, data.data()), QK_OK) << c.offset;
    EXPECT_EQ(chunks(sent(), 0x3D), c.expected) << "write " << c.length << " at " << c.offset;
    const auto area = sim->state(0).data_area;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), area.begin() + c.offset));

    // The extra byte stays 0xEE unless the read runs past the requested length.
    std::vector<uint8_t> back(static_cast<size_t>(c.length) + 1, 0xEE);
    sim->clear_frames(0);
    ASSERT_EQ(qk_Read(handle, c.offset, c.length, back.data()), QK_OK);
    EXPECT_EQ(chunks(sent(), 0x3C), c.expected) << "read " << c.length << " at " << c.offset;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back.back(), 0xEE) << "nothing beyond the length is written";
  }
}

TEST_F(ApiDataArea, RefusedRangesMakeNoExchange) {
  const struct {
    unsigned short offset;
    int length;
  } cases[] = {{6100, 45}, {6144, 1}, {0, 6145}, {65535, 1}, {0, -1}, {100, -60}, {6144, -6144}};
  // The negative lengths matter because their sums look harmless: 100 - 60 = 40 lies inside the
  // area. 65535 + 1 would wrap to 0 in 16 bits, and 6100 + 45 = 6145 is one byte too far.
  std::vector<uint8_t> buffer(8192, 0xEE);
  for (const auto &c : cases) {
    EXPECT_EQ(qk_Read(handle, c.offset, c.length, buffer.data()), QK_ERR_INVALID_PARAMETER)
        << c.offset << "+" << c.length;
    EXPECT_EQ(qk_Write(handle, c.offset, c.length, buffer.data()), QK_ERR_INVALID_PARAMETER)
        << c.offset << "+" << c.length;
  }
  EXPECT_EQ(qk_Read(handle, 0, 10, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_Write(handle, 0, 10, nullptr), QK_ERR_INVALID_PARAMETER);
  // No clear_frames is needed before this, since the set-up leaves the frame list empty.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(buffer, std::vector<uint8_t>(8192, 0xEE));
}

TEST_F(ApiDataArea, WholeAreaRoundTrip) {
  const auto data = pattern(6144, 3);
  ASSERT_EQ(qk_Write(handle, 0, 6144, data.data()), QK_OK);
  std::vector<uint8_t> back(6144);
  ASSERT_EQ(qk_Read(handle, 0, 6144, back.data()), QK_OK);
  EXPECT_EQ(back, data);
  EXPECT_EQ(sent().size(), 2u * 103u);  // 102 full chunks and 24 bytes, each way
}

// A failing chunk ends the transfer with its code; the chunks before it are
// done and those after it are never sent.
TEST_F(ApiDataArea, FailingSecondChunk) {
  const auto data = pattern(150, 9);
  // With skip 1 the chunk at 1000 passes and the one at 1060 gets status 0xF4; the last 30 bytes,
  // due at 1120, must never be sent.
  sim->force_status(0, 0x3D, 0xF4, /*skip=*/1, /*times=*/1);
  EXPECT_EQ(qk_Write(handle, 1000, 150, data.data()), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(chunks(sent(), 0x3D), (std::vector<Chunk>{{60, 1000}, {60, 1060}}));
  const auto area = sim->state(0).data_area;
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 60, area.begin() + 1000));
  EXPECT_TRUE(std::all_of(area.begin() + 1120, area.begin() + 1150, [](uint8_t b) { return b == 0; }));

  sim->clear_frames(0);
  std::vector<uint8_t> back(150, 0xEE);
  sim->force_status(0, 0x3C, 0xF4, /*skip=*/1, /*times=*/1);
  EXPECT_EQ(qk_Read(handle, 1000, 150, back.data()), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 60, back.begin()));
  // The refused chunk must not reach the caller's buffer either, so the fill survives from byte 60
  // on.
  EXPECT_TRUE(std::all_of(back.begin() + 60, back.end(), [](uint8_t b) { return b == 0xEE; }));
}

}  // namespace
}  // namespace apitest

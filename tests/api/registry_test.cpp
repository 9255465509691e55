// Rules of the per-process registry of handles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qktoken.h"

namespace {

// Each case starts from an empty registry.
class ApiRegistry : public ::testing::Test {
 protected:
  // Checks the table of process ids, one flat array with a row of MAX_THREAD entries per handle in
  // which 0 marks a free place. Tests fill it through AddThread and RemoveThread and look at the
  // rows directly. CheckThread gives an id's position or -1, CheckOpen just 0 or -1. Clearing the
  // table afterwards as well keeps made-up ids from reaching other tests.
  void SetUp() override { std::memset(g_dwThreadId, 0, sizeof g_dwThreadId); }
  void TearDown() override { std::memset(g_dwThreadId, 0, sizeof g_dwThreadId); }
  // Row 3 starts at entry 300. The handle is not checked here, so it must lie in the table.
  static uint32_t *row(int h) { return g_dwThreadId + h * MAX_THREAD; }
  static std::vector<uint32_t> row_copy(int h) { return {row(h), row(h) + MAX_THREAD}; }
};

TEST_F(ApiRegistry, RowsOfHundredEntries) {
  EXPECT_EQ(MAX_THREAD, 100);
  EXPECT_EQ(sizeof g_dwThreadId, 32u * 100u * sizeof(uint32_t));
}

TEST_F(ApiRegistry, AddTwiceKeepsOneEntry) {
  EXPECT_EQ(AddThread(3, 4242), 0);
  EXPECT_EQ(AddThread(3, 4242), 0);
  EXPECT_EQ(std::count(row(3), row(3) + 100, 4242u), 1);
  EXPECT_EQ(row(3)[0], 4242u);
  EXPECT_EQ(CheckThread(3, 4242), 0);
  EXPECT_EQ(CheckOpen(3, 4242), 0);
  EXPECT_EQ(CheckOpen(2, 4242), -1) << "rows are per handle";
}

TEST_F(ApiRegistry, HoleIsFilledFirst) {
  ASSERT_EQ(AddThread(5, 100), 0);
  ASSERT_EQ(AddThread(5, 101), 0);
  RemoveThread(5, 100);
  EXPECT_EQ(row(5)[0], 0u);
  EXPECT_EQ(CheckOpen(5, 100), -1);
  // The new id takes place 0, which 100 left. Rows are not closed up, so 101 stays at 1.
  ASSERT_EQ(AddThread(5, 102), 0);
  EXPECT_EQ(CheckThread(5, 102), 0);
  EXPECT_EQ(CheckThread(5, 101), 1);
}

TEST_F(ApiRegistry, FullRowGives28AndStaysUnchanged) {
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(AddThread(31, 1000 + i), 0);
  const auto before = row_copy(31);
  EXPECT_EQ(AddThread(31, 99999), QK_ERR_TOO_MANY_PROCESSES);
  EXPECT_EQ(row_copy(31), before);
  // An id already in the row must be found before the lack of a free place counts.
  EXPECT_EQ(AddThread(31, 1050), 0) << "a registered process is still accepted";
  EXPECT_EQ(CheckThread(31, 1099), 99);
}

TEST_F(ApiRegistry, RemovingAnAbsentIdChangesNothing) {
  ASSERT_EQ(AddThread(0, 7), 0);
  ASSERT_EQ(AddThread(0, 8), 0);
  const auto before = row_copy(0);
  RemoveThread(0, 9);
  EXPECT_EQ(row_copy(0), before);
}

TEST_F(ApiRegistry, HandlesOutsideTheTableHaveNoRow) {
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(g_dwThreadId),
                                    reinterpret_cast<uint8_t *>(g_dwThreadId) + sizeof g_dwThreadId);
  // 1 << 30 times the row length does not fit an int, so a handle has to be checked before its row
  // is worked out.
  for (int h : {-1, 32, 33, -100, 1 << 30}) {
    EXPECT_EQ(CheckOpen(h, 77), -1) << h;
    EXPECT_EQ(CheckThread(h, 0), -1) << h;
    EXPECT_EQ(AddThread(h, 77), QK_ERR_NOT_OPEN) << h;
    RemoveThread(h, 77);
  }
  // Handle 32 would be the first entry after the table; -1 the last before.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), reinterpret_cast<uint8_t *>(g_dwThreadId)));
}

TEST_F(ApiRegistry, FreeEntryIsNoRegistration) {
  // Searching for 0 finds a free place, so CheckOpen has to refuse that id by itself.
  EXPECT_EQ(CheckOpen(4, 0), -1);
  EXPECT_EQ(CheckThread(4, 0), 0) << "position of the first free entry";
}

}  // namespace

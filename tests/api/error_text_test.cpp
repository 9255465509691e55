// qk_ErrorText: the key editor's texts, the errno names of failed transfers,
// and never a null pointer.

#include <errno.h>
#include <string.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qktoken.h"

namespace {

// Pins the texts that qk_ErrorText returns for library codes, token status codes and negated errno
// values. The first test compares exact strings from a table; the second walks the errno range and
// checks the form of each text against the C library's own names. No token or settings file is
// involved.
TEST(ErrorText, GivesTheEditorsTextOfEachCode) {
  // Bits 4 to 7 explain the odd rows: 0x100 has them clear and is unknown, while INT_MAX has them
  // set and reads as a wrong PIN. 0xF0 is the exception with a text of its own.
  const struct {
    int code;
    const char *text;
  } table[] = {
      {0, "OK"},
      {1, "Err: access denied, have not enough right!"},
      {2, "Err: have not open the device"},
      {3, "Err: invalid parameter!"},
      {4, "Err: have not set PID!"},
      {5, "Err: open the device fail!"},
      {6, "Err: unknown error occured!"},
      {7, "Err: unknown error occured!"},
      {0x0F, "Err: unknown error occured!"},
      {QK_ERR_DATA_LENGTH, "Err: PIN is wrong!"},  // bits 4 to 7 decide
      {QK_ERR_TOO_MANY_PROCESSES, "Err: PIN is wrong!"},
      {0xF0, "Err: PIN  have been locked!"},
      {QK_ERR_PIN_WRONG(3), "Err: PIN is wrong!"},
      {0xFF, "Err: PIN is wrong!"},
      {0x100, "Err: unknown error occured!"},
      {INT_MAX, "Err: PIN is wrong!"},
      {-ENODEV, "Err: device gone (ENODEV)"},
      {-ETIMEDOUT, "Err: timed out waiting for the token (ETIMEDOUT)"},
      {-EPERM, "Err: not permitted: no write access to the device, or no transaction to end (EPERM)"},
      {-EDEADLK, "Err: not allowed inside a transaction of this thread, which it would wait for (EDEADLK)"},
  };
  for (const auto &row : table) {
    EXPECT_STREQ(qk_ErrorText(row.code), row.text) << "code " << row.code;
  }
}

// Every negative code names its errno value, or gets the one text for the
// values without a name here; the names come from the C library.
TEST(ErrorText, NamesTheErrnoOfEveryNegativeCode) {
  // INT_MIN cannot be negated in an int, so it doubles as the edge case and as the sample of the
  // fallback text.
  const std::string unnamed = qk_ErrorText(INT_MIN);
  int named = 0;
  for (int e = 1; e < 134; ++e) {
    const std::string text = qk_ErrorText(-e);
    ASSERT_EQ(text.rfind("Err: ", 0), 0u) << e;
    if (text == unnamed) continue;
    const char *name = strerrorname_np(e);
    ASSERT_NE(name, nullptr) << e;
    // The text must end in the name in brackets: for ENODEV, 6 letters plus 2 brackets make the
    // last 8 characters.
    EXPECT_EQ(text.substr(text.size() - std::strlen(name) - 2), "(" + std::string(name) + ")");
    ++named;
  }
  // Without this floor the loop would also pass if each value fell back to the unnamed text.
  EXPECT_GE(named, 20);
  for (int e : {ENODEV, ENXIO, ESHUTDOWN, ETIMEDOUT, EIO, EPIPE, EPERM, EACCES, EBUSY}) {
    EXPECT_NE(qk_ErrorText(-e), unnamed) << "libusb hands back " << strerrorname_np(e);
  }
  for (int e : {EDEADLK, EPERM, ETIMEDOUT, EACCES, EINVAL, ENOSPC, EIDRM, ENOENT}) {
    EXPECT_NE(qk_ErrorText(-e), unnamed) << "the library hands back " << strerrorname_np(e);
  }
  EXPECT_NE(qk_ErrorText(-10000), nullptr);
  // Both sides are char pointers, so this compares addresses, not contents.
  EXPECT_EQ(qk_ErrorText(-10000), qk_ErrorText(INT_MIN)) << "one static text, no allocation";
}

}  // namespace

// Hexadecimal PID and PIN texts: which texts reach the token, and the bytes
// they become on the wire.

#include <string>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace apitest {
namespace {

using ApiTextChecks = TokenTest;

// The text is a std::string, not a pointer, so that a case can hold a zero byte inside.
struct PidCase {
  std::string text;
  bool accepted;
};

TEST_F(ApiTextChecks, PidTexts) {
  const std::vector<PidCase> cases = {
      {"0A0B0C0D", true},   {"0a0b0c0d", true},   {"0A0b0C0d", true},
      {"0A0B0C0", false},   {"0A0B0C0D0", false}, {"0A0B0C0G", false},
      {"0A0B0C0\xC4", false}, {"0A0B0C0\xE4", false}, {"", false},
      {std::string("0A0B\0C0D", 8), false},
  };
  // The bytes C4 and E4 turn into the letters D and d if their top bit is dropped, so they catch a
  // check that masks or mishandles characters above 0x7F. The last text has eight characters, but
  // c_str makes it end for the library after 0A0B.
  for (const auto &c : cases) {
    int count = -1;
    const int rc = qk_FindToken(c.text.c_str(), &count);
    if (c.accepted) {
      EXPECT_EQ(rc, QK_OK) << c.text;
      EXPECT_EQ(count, 1) << c.text << ": both cases give the token's PID bytes";
      EXPECT_EQ(qk_OpenToken(&handle, c.text.c_str(), 1), QK_OK) << c.text;
    } else {
      EXPECT_EQ(rc, QK_ERR_INVALID_PARAMETER) << c.text;
      // A separate variable, so the refused calls do not get the fixture's handle to write to.
      int h = -1;
      EXPECT_EQ(qk_OpenToken(&h, c.text.c_str(), 1), QK_ERR_INVALID_PARAMETER) << c.text;
    }
  }
}

// Which functions accept a PIN text: qk_Verify looks at the first 16
// characters only, the PIN-changing functions want exactly 16.
struct PinCase {
  // Every text that is good for the PIN-changing functions is also good for qk_Verify, but not the
  // reverse: surplus characters after the 16th separate the two.
  std::string text;
  bool verify;
  bool exact;  // qk_ResetPIN and qk_ChangeUserPIN
};

// Some literals are split in two because a hexadecimal escape takes all hex digits that follow it:
// B1 and a following 1 would otherwise be read as one oversized character. The bytes B1 and C1
// become 1 and A without their top bit.
std::vector<PinCase> pin_cases() {
  return {
      {"1111111111111111", true, true},
      {"11111111111111110000", true, false},  // 20 characters
      {"1111111111111111G", true, false},     // junk after the 16th
      {"111111111111111", false, false},      // 15
      {"1111111", false, false},              // 7
      {"111111111", false, false},            // 9
      {"111111111111111G", false, false},
      {"11111111111111\xB1" "1", false, false},
      {"\xC1" "111111111111111", false, false},
      {"11111111 1111111", false, false},
  };
}

TEST_F(ApiTextChecks, PinTextsForEveryPinFunction) {
  for (const auto &c : pin_cases()) {
    const char *t = c.text.c_str();
    sim->clear_frames(0);
    const int verify = qk_Verify(handle, QK_PIN_SO, t);
    // Taken before the other functions run, as they add frames to the same log. Whether something
    // was sent shows that the text passed the check, independently of whether the token accepts
    // the PIN.
    const bool verify_sent = !sent().empty();
    EXPECT_EQ(verify_sent, c.verify) << c.text;
    if (!c.verify) {
      EXPECT_EQ(verify, QK_ERR_INVALID_PARAMETER) << c.text;
    }

    sim->clear_frames(0);
    const int reset = qk_ResetPIN(handle, t);
    // The text is tried as the old PIN and then as the new one, with a well-formed PIN in the
    // other place, so a refusal can only be due to the text.
    const int change_old = qk_ChangeUserPIN(handle, t, kUserPinText);
    const int change_new = qk_ChangeUserPIN(handle, kUserPinText, t);
    if (c.exact) {
      EXPECT_FALSE(sent().empty()) << c.text;
    } else {
      EXPECT_EQ(reset, QK_ERR_INVALID_PARAMETER) << c.text;
      EXPECT_EQ(change_old, QK_ERR_INVALID_PARAMETER) << c.text;
      EXPECT_EQ(change_new, QK_ERR_INVALID_PARAMETER) << c.text;
      EXPECT_TRUE(sent().empty()) << c.text;
    }
  }
}

TEST_F(ApiTextChecks, PinArgumentChecks) {
  // The value just above the known PIN types and the largest unsigned value, which would be -1 if
  // the type were treated as signed.
  EXPECT_EQ(qk_Verify(handle, 2, kUserPinText), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_Verify(handle, 0xFFFFFFFFu, kUserPinText), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_Verify(handle, 0, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_ResetPIN(handle, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_ChangeUserPIN(handle, nullptr, kUserPinText), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(qk_ChangeUserPIN(handle, kUserPinText, nullptr), QK_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(sent().empty());
}

// The text ABCDEF09FACEB00C packed two digits to a byte: A and B give 0xAB, 0 and 9 give 0x09. All
// six letters occur, in both halves of a byte.
constexpr std::array<uint8_t, 8> kLetterPin = {0xAB, 0xCD, 0xEF, 0x09, 0xFA, 0xCE, 0xB0, 0x0C};

class ApiTextCase : public TokenTest {
  // Starts from the usual specification and replaces just the user PIN, so the token differs from
  // that of the other tests in nothing else.
  qksim::TokenSpec desc() const override {
    auto s = token_spec();
    s.user_pin = kLetterPin;
    return s;
  }
};

// The token's PIN holds letters, so only a correct conversion of every case
// mix verifies; the verify frames must carry the same bytes.
TEST_F(ApiTextCase, UpperAndLowerCaseGiveTheSameBytes) {
  const std::vector<uint8_t> pin(kLetterPin.begin(), kLetterPin.end());
  for (const char *text : {"ABCDEF09FACEB00C", "abcdef09faceb00c", "aBcDeF09fAcEb00C"}) {
    sim->clear_frames(0);
    EXPECT_EQ(qk_Verify(handle, QK_PIN_USER, text), QK_OK) << text;
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u) << text;
    EXPECT_EQ(frames[0][0], 0x41);
    EXPECT_EQ(frames[0][1], QK_PIN_USER);
    // The eight PIN bytes start at offset 4 of the frame, behind the command and the PIN type
    // checked above.
    EXPECT_EQ(bytes_of(frames[0], 4, 8), pin) << text;
  }
}

}  // namespace
}  // namespace apitest

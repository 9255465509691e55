// The single- and two-frame commands, on both models, checked on the frames
// the token read and on the token's state.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "open_token.h"
#include "qktoken.h"
#include "sim_support.h"

namespace {

using hidtest::frame;
using hidtest::token;
using qksim::Frame64;
using qksim::Model;

// Calls the QK_* functions on a simulated token and checks three things: the frames the token
// read, its state afterwards, and what the caller's buffers hold. The fixtures build on
// OpenTokenTest, which supplies the open handle, the simulator and the record of frames; clear()
// empties that record, so tests call it before counting or indexing frames after setup. Tests of
// refused arguments also check that no frame went out. Both suites run once for each of the two
// models.
constexpr uint8_t kStatusAccessDenied = 0xF4;

// Neighbouring bytes differ, so a copy that is shifted or cut short shows up: counting<10>(0x61)
// gives 0x61 to 0x6A.
template <std::size_t N>
std::array<uint8_t, N> counting(uint8_t first) {
  std::array<uint8_t, N> a{};
  std::iota(a.begin(), a.end(), first);
  return a;
}

class Commands : public hidtest::OpenTokenTest {};

TEST_P(Commands, WriteAndReadAt0x1234) {
  const auto data = counting<10>(0x61);
  ASSERT_EQ(QK_Write(h_, 0x1234, 10, data.data()), QK_OK);
  // Two bytes longer than the read, so that a write past the requested length is seen.
  std::array<uint8_t, 12> out{};
  out.fill(0xEE);
  ASSERT_EQ(QK_Read(h_, 0x1234, 10, out.data()), QK_OK);

  const auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  // Byte 1 is the length and bytes 2 and 3 the address, high byte first: 0x1234 becomes 0x12,
  // 0x34.
  EXPECT_EQ(frames[0], frame({0x3D, 0x0A, 0x12, 0x34}, data.data(), 10));
  EXPECT_EQ(frames[1], frame({0x3C, 0x0A, 0x12, 0x34}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(out[10], 0xEE);  // exactly length bytes copied
  const auto area = sim_.state(0).data_area;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), area.begin() + 0x1234));
}

TEST_P(Commands, LengthZeroStillExchanges) {
  std::array<uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
  // Zero is a valid length and not a shortcut: the command still goes to the token, and the buffer
  // stays as it was.
  EXPECT_EQ(QK_Read(h_, 7, 0, out.data()), QK_OK);
  EXPECT_EQ(QK_Write(h_, 7, 0, out.data()), QK_OK);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frame({0x3C, 0x00, 0x00, 0x07}));
  EXPECT_EQ(frames[1], frame({0x3D, 0x00, 0x00, 0x07}));
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_P(Commands, LengthsBeyondTheDataFieldAreRefused) {
  std::array<uint8_t, 200> buf{};
  // A frame has 64 bytes, 4 of them header, which leaves 60 for data. 256 is in the list because
  // its low byte is 0: a check made after narrowing to one byte would let it through.
  for (int length : {-1, 61, 255, 256, 100000}) {
    EXPECT_EQ(QK_Read(h_, 0, length, buf.data()), QK_ERR_INVALID_PARAMETER) << length;
    EXPECT_EQ(QK_Write(h_, 0, length, buf.data()), QK_ERR_INVALID_PARAMETER) << length;
    EXPECT_EQ(QK_MD5(h_, 1, length, buf.data(), buf.data()), QK_ERR_INVALID_PARAMETER) << length;
  }
  EXPECT_TRUE(sent().empty());
  // The largest length that fits, to show that the limit is not one too low.
  EXPECT_EQ(QK_Write(h_, 0, 60, buf.data()), QK_OK);
  EXPECT_EQ(QK_Read(h_, 0, 60, buf.data()), QK_OK);
}

TEST_P(Commands, KeyFramesOfBothTypes) {
  const auto key = counting<32>(0x40);
  ASSERT_EQ(QK_SetKeyEx(h_, QK_KEY_HMAC_MD5, 1, key.data()), QK_OK);
  ASSERT_EQ(QK_SetKeyEx(h_, QK_KEY_TDES, 2, key.data()), QK_OK);
  ASSERT_EQ(QK_SetKey(h_, 1, key.data()), QK_OK);
  // The type goes into the frame unchanged, as 0x07, and the token accepts it.
  ASSERT_EQ(QK_SetKeyEx(h_, 7, 3, key.data()), QK_OK);  // any other type: 16 bytes
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], frame({0x3E, 0x01, 0x00, 0x00}, key.data(), 32));
  EXPECT_EQ(frames[1], frame({0x3E, 0x02, 0x01, 0x00}, key.data(), 16));
  // QK_SetKey is the HMAC form of QK_SetKeyEx: with the same index and key it sends the same
  // frame.
  EXPECT_EQ(frames[2], frames[0]);
  EXPECT_EQ(frames[3], frame({0x3E, 0x03, 0x07, 0x00}, key.data(), 16));
  const auto state = sim_.state(0);
  // The simulator's arrays are read at the key index itself, without subtracting one.
  EXPECT_TRUE(std::equal(key.begin(), key.end(), state.hmac_keys[1].begin()));
  EXPECT_TRUE(std::equal(key.begin(), key.begin() + 16, state.tdes_keys[2].begin()));
}

TEST_P(Commands, KeyIndexChecks) {
  const auto key = counting<32>(0);
  struct Case {
    int index;
    int result;
  };
  // Valid indexes are 1 to 8. The whole int is judged before it is narrowed: 256 and -256 both
  // have a low byte of 0, yet neither is reported as index zero. Negative values get the general
  // parameter error and not "too large".
  for (Case c : {Case{0, QK_ERR_KEY_INDEX_ZERO}, Case{9, QK_ERR_KEY_INDEX_TOO_LARGE},
                 Case{256, QK_ERR_KEY_INDEX_TOO_LARGE}, Case{-1, QK_ERR_INVALID_PARAMETER},
                 Case{-256, QK_ERR_INVALID_PARAMETER}}) {
    EXPECT_EQ(QK_SetKeyEx(h_, QK_KEY_HMAC_MD5, c.index, key.data()), c.result) << c.index;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(QK_SetKeyEx(h_, QK_KEY_HMAC_MD5, 8, key.data()), QK_OK);
}

TEST_P(Commands, PinFrames) {
  const auto so = token(GetParam()).so_pin;
  const std::array<uint8_t, 8> pin{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(QK_VerifyPIN(h_, QK_PIN_SO, so.data()), QK_OK);
  ASSERT_EQ(QK_SetUserPIN(h_, pin.data()), QK_OK);
  // Comes after QK_SetUserPIN on purpose: it succeeds with the PIN just set, so the new PIN is in
  // force.
  ASSERT_EQ(QK_VerifyPIN(h_, QK_PIN_USER, pin.data()), QK_OK);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  // Byte 1 selects the PIN: 1 for the SO PIN, 0 for the user PIN.
  EXPECT_EQ(frames[0], frame({0x41, 0x01}, so.data(), 8));
  EXPECT_EQ(frames[1], frame({0x3F, 0x00}, pin.data(), 8));
  EXPECT_EQ(frames[2], frame({0x41, 0x00}, pin.data(), 8));
  EXPECT_EQ(sim_.state(0).user_pin, pin);
}

TEST_P(Commands, WrongPinCarriesAttemptsLeft) {
  const std::array<uint8_t, 8> wrong{0, 0, 0, 0, 0, 0, 0, 1};
  const int rc = QK_VerifyPIN(h_, QK_PIN_SO, wrong.data());
  EXPECT_TRUE(QK_IS_PIN_WRONG(rc)) << rc;
  // The result code carries both the failure and the count, and the state is read after the failed
  // try, so the two counts must agree.
  EXPECT_EQ(QK_PIN_ATTEMPTS_LEFT(rc), sim_.state(0).so_attempts_left);
}

TEST_P(Commands, HmacMd5MatchesOpenSsl) {
  const auto key = counting<32>(0x90);
  ASSERT_EQ(QK_SetKeyEx(h_, QK_KEY_HMAC_MD5, 2, key.data()), QK_OK);
  // Drops the key frame, so that the MD5 frame below is at index 0.
  clear();
  const auto message = counting<51>(0x20);
  std::array<uint8_t, 16> digest{};
  ASSERT_EQ(QK_MD5(h_, 2, 51, message.data(), digest.data()), QK_OK);
  // Here the key index comes before the length, 51 being 0x33, unlike the read and write frames,
  // which have the length in byte 1.
  EXPECT_EQ(sent().at(0), frame({0x40, 0x02, 0x33, 0x00}, message.data(), 51));

  std::array<uint8_t, 16> expected{};
  unsigned int n = 0;
  // OpenSSL gets the same 32 key bytes and the 51 message bytes without padding, so the token must
  // not count the unused rest of the frame as message.
  HMAC(EVP_md5(), key.data(), 32, message.data(), message.size(), expected.data(), &n);
  ASSERT_EQ(n, 16u);
  EXPECT_EQ(digest, expected);
}

TEST_P(Commands, RetryCountFrames) {
  struct Case {
    uint8_t high, low, flag;
    uint8_t byte1, byte2;
  };
  // The two counts share one byte, the first in the upper four bits: 3 and 5 give 0x35, 15 and 15
  // give 0xFF. The flag sets 0x80 when it is exactly 1, so 2 gives the same frame as 0.
  for (Case c : {Case{3, 5, 1, 0x35, 0x80}, Case{3, 5, 0, 0x35, 0x00}, Case{3, 5, 2, 0x35, 0x00},
                 Case{15, 15, 1, 0xFF, 0x80}, Case{0, 0, 0, 0x00, 0x00}}) {
    clear();
    ASSERT_EQ(QK_SetToken(h_, c.high, c.low, c.flag), QK_OK);
    // int{} makes the counts print as numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(sent().at(0), frame({0x44, c.byte1, c.byte2})) << int{c.high} << "/" << int{c.low};
    EXPECT_EQ(sim_.state(0).retry_setting, c.byte1);
  }
}

TEST_P(Commands, LedFrames) {
  // The argument is inverted compared with what one might expect: 0 turns the LED on and 1 turns
  // it off.
  ASSERT_EQ(QK_LedCtrl(h_, 0), QK_OK);
  EXPECT_TRUE(sim_.state(0).led_on);
  ASSERT_EQ(QK_LedCtrl(h_, 0x101), QK_OK);  // low 8 bits: 1, off
  EXPECT_FALSE(sim_.state(0).led_on);
  const auto frames = sent();
  EXPECT_EQ(frames.at(0), frame({0x3B, 0x00}));
  EXPECT_EQ(frames.at(1), frame({0x3B, 0x01}));
}

TEST_P(Commands, QueriesCopyTheirAnswerBytes) {
  // Two bytes more than the 16 that are copied, to catch an overrun.
  std::array<uint8_t, 18> random{};
  random.fill(0xEE);
  ASSERT_EQ(QK_GenRandom(h_, random.data()), QK_OK);
  std::array<uint8_t, 8> serial{};
  ASSERT_EQ(QK_GetHSN(h_, serial.data()), QK_OK);
  unsigned short version = 0;
  ASSERT_EQ(QK_GetCOSVersion(h_, &version), QK_OK);

  const auto frames = sent();
  const auto answers = answered();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], frame({0x3A}));
  EXPECT_EQ(frames[1], frame({0x43}));
  EXPECT_EQ(frames[2], frame({0xA1}));
  // Answer data starts at byte 4, after the header.
  EXPECT_TRUE(std::equal(random.begin(), random.begin() + 16, answers[0].begin() + 4));
  EXPECT_EQ(random[16], 0xEE);
  EXPECT_EQ(serial, token(GetParam()).serial);
  // Version: byte 4 is the low byte.
  EXPECT_EQ(version, token(GetParam()).version);
  EXPECT_EQ(answers[2][4], token(GetParam()).version & 0xFF);
  // The order is the reverse of the address in read and write frames: a version of 0x0210 would
  // arrive as 0x10, 0x02.
  EXPECT_EQ(answers[2][5], token(GetParam()).version >> 8);
}

TEST_P(Commands, FailedQueriesLeaveOutputsAlone) {
  // Makes the token answer this opcode with an error status, so the exchange takes place but must
  // not reach the caller's buffer.
  sim_.force_status(0, 0x43, kStatusAccessDenied);
  std::array<uint8_t, 8> serial{};
  serial.fill(0xEE);
  EXPECT_EQ(QK_GetHSN(h_, serial.data()), QK_ERR_ACCESS_DENIED);
  EXPECT_EQ(serial, (std::array<uint8_t, 8>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  sim_.force_status(0, 0xA1, 0xEA);
  unsigned short version = 0x5555;
  EXPECT_EQ(QK_GetCOSVersion(h_, &version), QK_ERR_DEVICE_EA);
  // The old value stays, so callers have to look at the result code: the output alone does not
  // show that the query failed.
  EXPECT_EQ(version, 0x5555);
}

// Every command function: bad handles give 5, null buffers 3, nothing sent.
struct Call {
  const char *name;
  // Brings functions with different signatures into one shape, so a single loop can vary the
  // handle and the buffer. Other arguments are fixed in each entry.
  std::function<int(int, unsigned char *)> run;  // handle, buffer (or null)
};

std::vector<Call> all_calls() {
  return {
      {"GenRandom", [](int h, unsigned char *b) { return QK_GenRandom(h, b); }},
      {"Read", [](int h, unsigned char *b) { return QK_Read(h, 0, 4, b); }},
      {"Write", [](int h, unsigned char *b) { return QK_Write(h, 0, 4, b); }},
      {"SetKey", [](int h, unsigned char *b) { return QK_SetKey(h, 1, b); }},
      {"SetKeyEx", [](int h, unsigned char *b) { return QK_SetKeyEx(h, 0, 1, b); }},
      {"SetUserPIN", [](int h, unsigned char *b) { return QK_SetUserPIN(h, b); }},
      {"MD5", [](int h, unsigned char *b) { return QK_MD5(h, 1, 4, b, b); }},
      {"VerifyPIN", [](int h, unsigned char *b) { return QK_VerifyPIN(h, 0, b); }},
      {"GetHSN", [](int h, unsigned char *b) { return QK_GetHSN(h, b); }},
      {"GetCOSVersion",
       [](int h, unsigned char *b) { return QK_GetCOSVersion(h, reinterpret_cast<unsigned short *>(b)); }},
      {"GetSNEx",
       [](int h, unsigned char *b) {
         // The length is passed by pointer, so it needs a variable of its own. With a null buffer
         // the length pointer is null as well.
         int n = 10;
         return QK_GetSNEx(h, b, b == nullptr ? nullptr : &n);
       }},
      {"SetSNEx", [](int h, unsigned char *b) { return QK_SetSNEx(h, b, 4); }},
      {"GetPID", [](int h, unsigned char *b) { return QK_GetPID(h, b); }},
      {"GetSessionKey3", [](int h, unsigned char *b) { return QK_GetSessionKey3(h, b); }},
      {"GenRSAKey", [](int h, unsigned char *b) { return QK_GenRSAKey(h, 1024, b); }},
      {"SetRSAKey", [](int h, unsigned char *b) { return QK_SetRSAKey(h, 1, 0, b, 128); }},
      {"RSAPubCompute", [](int h, unsigned char *b) { return QK_RSAPubCompute(h, 1, b, 128); }},
      {"RSAPriCompute", [](int h, unsigned char *b) { return QK_RSAPriCompute(h, 1, b, 128); }},
      {"RSACompute", [](int h, unsigned char *b) { return QK_RSACompute(h, 0xA6, 1, b, 128); }},
      {"TDESEncrypt", [](int h, unsigned char *b) { return QK_TDESEncrypt(h, b, 1, 8); }},
      {"TDESDecrypt", [](int h, unsigned char *b) { return QK_TDESDecrypt(h, b, 1, 8); }},
      {"TDESCompute", [](int h, unsigned char *b) { return QK_TDESCompute(h, 0xA8, 1, b, 8); }},
  };
}

TEST_P(Commands, BadHandlesAndNullBuffers) {
  std::array<unsigned char, 360> buf{};
  buf.fill(0x5A);
  const auto untouched = buf;
  // LED and retry calls take no buffer and so are missing from the table. The last entry has a bad
  // handle and a negative length together; the expected result shows that the handle is checked
  // first.
  const int no_buffer_handles[] = {QK_LedCtrl(-1, 0), QK_LedCtrl(32, 0), QK_SetToken(-1, 1, 1, 0),
                                   QK_SetToken(32, 1, 1, 0), QK_SetSNEx(32, buf.data(), -1)};
  for (int rc : no_buffer_handles) EXPECT_EQ(rc, QK_ERR_OPEN_FAILED);
  for (const Call &c : all_calls()) {
    // Handles run from 0 to 31, so 32 is the first one past the end.
    for (int h : {-1, 32, 0x7FFFFFFF}) {
      EXPECT_EQ(c.run(h, buf.data()), QK_ERR_OPEN_FAILED) << c.name << " handle " << h;
    }
    EXPECT_EQ(c.run(h_, nullptr), QK_ERR_INVALID_PARAMETER) << c.name;
  }
  EXPECT_EQ(buf, untouched);
  EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Models, Commands, ::testing::Values(Model::QK10, Model::QK210),
                         hidtest::model_name);

// Extended serial number: frames written, and what reads back.
class ExtendedSerial : public hidtest::OpenTokenTest {
 protected:
  // Never empty, so that data() is a real buffer also for a length of 0.
  static std::vector<uint8_t> text(std::size_t n, uint8_t first = 'A') {
    std::vector<uint8_t> t(n);
    t.reserve(1);
    // Letters repeat after 26, so with 'a' as the first, byte 60 is 'i', since 60 % 26 is 8.
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(first + i % 26);
    return t;
  }
  std::vector<uint8_t> read_back(int room) {
    std::vector<uint8_t> out(200, 0xEE);
    // Goes in as the room in the buffer and comes back as the number of bytes copied.
    int length = room;
    EXPECT_EQ(QK_GetSNEx(h_, out.data(), &length), QK_OK);
    // At most 120 bytes come back, two frames of 60, so this index stays inside the 200-byte
    // buffer.
    EXPECT_EQ(out[static_cast<std::size_t>(length)], 0xEE);  // no terminator added
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
};

TEST_P(ExtendedSerial, WritesAndReadBack) {
  struct Case {
    int length;
    std::size_t frames;
    int stored;  // bytes that read back
  };
  // 60 is the last length that fits one frame. 150 is accepted without an error, but just the
  // first 120 bytes are kept.
  for (Case c : {Case{0, 1, 0}, Case{60, 1, 60}, Case{61, 2, 61}, Case{70, 2, 70},
                 Case{120, 2, 120}, Case{150, 2, 120}}) {
    // Clears what the previous case stored. The frames carry no length, and zero bytes mark where
    // the text ends on reading; without this step a case of 60 or fewer bytes would read back old
    // bytes from the second half.
    const std::vector<uint8_t> zeros(120, 0);
    ASSERT_EQ(QK_SetSNEx(h_, zeros.data(), 120), QK_OK);
    clear();
    const auto t = text(static_cast<std::size_t>(c.length));
    ASSERT_EQ(QK_SetSNEx(h_, t.data(), c.length), QK_OK) << c.length;
    const auto frames = sent();
    ASSERT_EQ(frames.size(), c.frames) << c.length;
    const std::size_t first = std::min<std::size_t>(t.size(), 60);
    EXPECT_EQ(frames[0], frame({0xA3, 0, 0, 0}, t.data(), first)) << c.length;
    if (c.frames == 2) {
      // For 70 bytes the frames carry 60 and 10; for 150 they carry 60 and 60.
      const std::size_t second = std::min<std::size_t>(t.size(), 120) - 60;
      EXPECT_EQ(frames[1], frame({0xA3, 0, 0, 1}, t.data() + 60, second)) << c.length;
    }
    clear();
    const auto back = read_back(200);
    EXPECT_EQ(back, std::vector<uint8_t>(t.begin(), t.begin() + c.stored)) << c.length;
    const auto reads = sent();
    // Reading takes two frames whatever is stored, even when the text is empty.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], frame({0xA2, 0, 0, 0}));
    EXPECT_EQ(reads[1], frame({0xA2, 0, 0, 1}));
  }
}

TEST_P(ExtendedSerial, SixtyBytesKeepTheOldSecondHalf) {
  const auto old_text = text(70, 'a');
  ASSERT_EQ(QK_SetSNEx(h_, old_text.data(), 70), QK_OK);
  const auto t = text(60);
  ASSERT_EQ(QK_SetSNEx(h_, t.data(), 60), QK_OK);
  std::vector<uint8_t> expected = t;
  // A text of up to 60 bytes sends no second frame, so the 10 old bytes stay and 70 bytes read
  // back. To replace a longer text completely, the caller has to pad the new one with zeros past
  // byte 60.
  expected.insert(expected.end(), old_text.begin() + 60, old_text.end());
  EXPECT_EQ(read_back(200), expected);
}

TEST_P(ExtendedSerial, RoomLimitsTheCopy) {
  const auto t = text(70);
  ASSERT_EQ(QK_SetSNEx(h_, t.data(), 70), QK_OK);
  // A buffer that is too small is no error: the text is cut to the room given, and room for 0
  // bytes also succeeds.
  EXPECT_EQ(read_back(10), std::vector<uint8_t>(t.begin(), t.begin() + 10));
  EXPECT_EQ(read_back(70), t);
  EXPECT_TRUE(read_back(0).empty());
  int negative = -1;
  std::array<uint8_t, 8> out{};
  // The calls above have sent frames, so the record is emptied before checking that the refused
  // ones send none.
  clear();
  EXPECT_EQ(QK_GetSNEx(h_, out.data(), &negative), QK_ERR_INVALID_PARAMETER);
  EXPECT_EQ(QK_SetSNEx(h_, t.data(), -1), QK_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(sent().empty());
}

TEST_P(ExtendedSerial, FailingSecondFrame) {
  const auto t = text(70);
  // The final 1 lets the first frame pass, so that the second one fails.
  sim_.force_status(0, 0xA2, kStatusAccessDenied, 1);
  std::array<uint8_t, 100> out{};
  out.fill(0xEE);
  int length = 100;
  EXPECT_EQ(QK_GetSNEx(h_, out.data(), &length), QK_ERR_ACCESS_DENIED);
  // Neither the length nor the buffer changes, although the first half had arrived: the caller
  // gets both halves or nothing.
  EXPECT_EQ(length, 100);
  EXPECT_EQ(out[0], 0xEE);

  sim_.force_status(0, 0xA3, kStatusAccessDenied, 1);
  EXPECT_EQ(QK_SetSNEx(h_, t.data(), 70), QK_ERR_ACCESS_DENIED);
  // Writing, unlike reading, is not all or nothing. After an error the token may hold the new
  // first half beside the old second half.
  const auto stored = sim_.state(0).ext_serial;
  EXPECT_TRUE(std::equal(t.begin(), t.begin() + 60, stored.begin()));  // first half written
}

INSTANTIATE_TEST_SUITE_P(Models, ExtendedSerial, ::testing::Values(Model::QK10, Model::QK210),
                         hidtest::model_name);

}  // namespace

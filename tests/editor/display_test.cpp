// The editor's console texts: the hexadecimal dump layout and the
// explanation of library error codes, byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "display.h"

namespace {

// Writes out the padding in the expected dumps as a count, where a literal run of blanks would be
// hard to check.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::string dump_of(const std::vector<unsigned char> &bytes) {
  testing::internal::CaptureStdout();
  ShowBinHex(bytes.data(), static_cast<long>(bytes.size()));
  // Pushes text still in stdio's buffer into the capture before it is read.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<unsigned char> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

struct DumpCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char *name;
  std::vector<unsigned char> bytes;
  std::string expected;
};

class BinHexTest : public testing::TestWithParam<DumpCase> {};

TEST_P(BinHexTest, PrintsTheExactLayout) {
  EXPECT_EQ(dump_of(GetParam().bytes), GetParam().expected);
}

// The hexadecimal part is filled to 50 columns: 16 bytes of 3 columns and 2 for the "- " that
// appears from the ninth byte on. Four blanks and the characters follow. Eight bytes take 24
// columns and need 26 blanks, nine take 29 and need 21, a single one needs 47. A blank line ends
// each dump, and is the whole output for no bytes.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BinHexTest,
    testing::Values(
        DumpCase{"Empty", {}, "\n"},
        // 0x20 and 0x7E show as themselves, 0x7F, 0x80, 0x00 and 0xFF as dots.
        DumpCase{"EightBytesNoSeparator",
                 {0x20, 0x7E, 0x7F, 0x80, 0x41, 0x00, 0xFF, 0x61},
                 "20 7E 7F 80 41 00 FF 61 " + spaces(26) + "    " + " ~..A..a\n\n"},
        DumpCase{"NineBytesSeparator", bytes_of("ABCDEFGHI"),
                 "41 42 43 44 45 46 47 48 - 49 " + spaces(21) + "    ABCDEFGHI\n\n"},
        DumpCase{"FullLine", bytes_of("0123456789abcdef"),
                 "30 31 32 33 34 35 36 37 - 38 39 61 62 63 64 65 66     0123456789abcdef\n\n"},
        DumpCase{"FullLineAndOne", bytes_of("0123456789abcdef\x80"),
                 "30 31 32 33 34 35 36 37 - 38 39 61 62 63 64 65 66     0123456789abcdef\n"
                 "80 " + spaces(47) + "    .\n\n"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(BinHex, EightHundredBytesMakeFiftyFullLines) {
  std::vector<unsigned char> bytes(800);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  std::istringstream dump(dump_of(bytes));
  std::vector<std::string> lines;
  for (std::string line; std::getline(dump, line);) lines.push_back(line);

  // 800 bytes make 50 lines of 16; the 51st is the empty line that ends the dump.
  ASSERT_EQ(lines.size(), 51u);
  // 50 columns of hexadecimal, 4 blanks and 16 characters.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(lines[i].size(), 70u) << "line " << i;
  EXPECT_EQ(lines[50], "");
  EXPECT_EQ(lines[2],
            "20 21 22 23 24 25 26 27 - 28 29 2A 2B 2C 2D 2E 2F      !\"#$%&'()*+,-./");
  EXPECT_EQ(lines[7],
            "70 71 72 73 74 75 76 77 - 78 79 7A 7B 7C 7D 7E 7F     pqrstuvwxyz{|}~.");
  EXPECT_EQ(lines[8],
            "80 81 82 83 84 85 86 87 - 88 89 8A 8B 8C 8D 8E 8F     ................");
  EXPECT_EQ(lines[49],
            "10 11 12 13 14 15 16 17 - 18 19 1A 1B 1C 1D 1E 1F     ................");
}

// ShowErrInfo reads one key; give it standard input from a file.
class ErrInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string path =
        (std::filesystem::temp_directory_path() / "qkeditor-stdin-XXXXXX").string();
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    // Two different characters, so that a test can tell from the next one how many a report has
    // read.
    ASSERT_EQ(write(fd, "xy", 2), 2);
    close(fd);
    // Opened anew for each test, so reading starts at 'x' whatever the test before has read.
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    // The open stream keeps the file's content readable after its name is gone, so nothing is left
    // to clean up.
    unlink(path.c_str());
  }

  // Captures what one call prints; the call's return value goes to `returned` when the caller
  // wants it.
  static std::string report(unsigned int code, unsigned int *returned = nullptr) {
    testing::internal::CaptureStdout();
    const unsigned int result = ShowErrInfo(code);
    std::fflush(stdout);
    if (returned != nullptr) *returned = result;
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ErrInfoTest, ExplainsEachCodeWaitsForOneKeyAndShowsTheCode) {
  struct Case {
    unsigned int code;
    const char *message;
    const char *code_line;
  };
  // Pins the edges between messages: 0x0F and 0x100 are unknown errors on either side of the PIN
  // codes from 0x10 to 0xFF, among which 0xF0 has its own text.
  const Case cases[] = {
      {1, "Err: access denied, have not enough right!", "(0x1)"},
      {2, "Err: have not open the device", "(0x2)"},
      {3, "Err: invalid parameter!", "(0x3)"},
      {4, "Err: have not set PID!", "(0x4)"},
      {5, "Err: open the device fail!", "(0x5)"},
      {6, "Err: unknown error occured!", "(0x6)"},
      {0x0F, "Err: unknown error occured!", "(0xf)"},
      {0x10, "Err: PIN is wrong!", "(0x10)"},
      {28, "Err: PIN is wrong!", "(0x1c)"},
      {0xF0, "Err: PIN  have been locked!", "(0xf0)"},
      {0xF3, "Err: PIN is wrong!", "(0xf3)"},
      {0xFF, "Err: PIN is wrong!", "(0xff)"},
      {0x100, "Err: unknown error occured!", "(0x100)"},
      // Negative transport codes arrive as large unsigned values.
      {static_cast<unsigned int>(-5), "Err: PIN is wrong!", "(0xfffffffb)"},
      {static_cast<unsigned int>(-256), "Err: unknown error occured!", "(0xffffff00)"},
  };
  // The input holds two characters, so from the third case on the report meets the end of the
  // file; the text expected stays the same.
  for (const Case &c : cases) {
    unsigned int returned = 0;
    EXPECT_EQ(report(c.code, &returned),
              std::string(c.message) + "\nPress Enter to quit!\r\n" + c.code_line + "\n")
        << "code " << c.code;
    EXPECT_EQ(returned, c.code);
  }
}

TEST_F(ErrInfoTest, ReadsExactlyOneCharacterPerReport) {
  report(3);
  // The report took the 'x'; a second read inside it would have left the end of the file here.
  EXPECT_EQ(std::getchar(), 'y');
}

TEST_F(ErrInfoTest, CodeZeroPrintsAndReadsNothing) {
  // Starts at 1, so that the zero checked below must come from the call.
  unsigned int returned = 1;
  EXPECT_EQ(report(0, &returned), "");
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(std::getchar(), 'x');
}

}  // namespace

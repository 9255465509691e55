// Console output and input of the editor. Every text here is printed byte
// for byte as users and scripts know it, misspellings included.

#include "display.h"

#include <array>
#include <cstdio>

#include "session.h"

namespace {

constexpr long kBytesPerLine = 16;
constexpr long kBytesPerHalf = 8;
// Width of the hexadecimal part of every dump line: 16 "XX " and one "- ".
constexpr int kHexColumnWidth = 50;
constexpr const char *kCharColumnGap = "    ";

struct ErrorText {
  unsigned int code;
  const char *text;
};

// Codes with a message of their own; the rest is told by its bits 4 to 7.
constexpr std::array<ErrorText, 6> kErrorTexts{{
    {1, "Err: access denied, have not enough right!"},
    {2, "Err: have not open the device"},
    {3, "Err: invalid parameter!"},
    {4, "Err: have not set PID!"},
    {5, "Err: open the device fail!"},
    {0xF0, "Err: PIN  have been locked!"},
}};
constexpr unsigned int kPinWrongBits = 0xF0;

const char *ErrorMessage(unsigned int code) {
  for (const ErrorText &entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return (code & kPinWrongBits) != 0 ? "Err: PIN is wrong!" : "Err: unknown error occured!";
}

char Shown(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

// One dump line of 1 to 16 bytes, its hexadecimal part padded to full width
// so that the character column always starts at the same place.
void DumpLine(const unsigned char *bytes, long count) {
  int width = 0;
  for (long i = 0; i < count; ++i) {
    width += std::printf("%02X ", bytes[i]);
    if (i + 1 == kBytesPerHalf && count > kBytesPerHalf) width += std::printf("- ");
  }
  std::printf("%*s%s", kHexColumnWidth - width, "", kCharColumnGap);
  for (long i = 0; i < count; ++i) std::putchar(Shown(bytes[i]));
  std::putchar('\n');
}

}  // namespace

void PrintLine(const char *text) {
  std::fputs(text, stdout);
  std::putchar('\n');
}

// Output must be out before the program waits, also when stdout is a pipe.
void WaitForLine() {
  std::fflush(stdout);
  int c = 0;
  do {
    c = std::getchar();
  } while (c != '\n' && c != EOF);
  StopIfSignalled();
}

// A stop signal during a prompt ends the program here, before anything more
// is printed.
void WaitForKey() {
  std::fflush(stdout);
  (void)std::getchar();
  StopIfSignalled();
}

void ShowBanner() {
  PrintLine("\nQK10 Key Editor v1.0.\nCreate at " __DATE__ ", " __TIME__ "\n");
  PrintLine("Library version is V1.0");
}

unsigned int ShowErrInfo(unsigned int code) {
  if (code == 0) return 0;
  PrintLine(ErrorMessage(code));
  PrintLine("Press Enter to quit!\r");
  WaitForKey();
  std::printf("(0x%x)\n", code);
  return code;
}

void ShowBinHex(const unsigned char *data, long length) {
  for (long done = 0; done < length; done += kBytesPerLine) {
    const long left = length - done;
    DumpLine(data + done, left < kBytesPerLine ? left : kBytesPerLine);
  }
  std::putchar('\n');
}

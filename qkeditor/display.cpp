// Console output and input of the editor. Every text is printed byte for
// byte as users and scripts know it, misspellings included; the texts of the
// error codes are the library's.

#include "display.h"

#include <qktoken.h>

#include <climits>
#include <cstdio>

#include "session.h"

namespace {

constexpr long kBytesPerLine = 16;
constexpr long kBytesPerHalf = 8;
// Width of the hexadecimal part of every dump line: 16 "XX " and one "- ".
constexpr int kHexColumnWidth = 50;
constexpr const char *kCharColumnGap = "    ";

// A negative transport result arrives as a large unsigned value. Like every
// code without a text of its own it is told by its bits 4 to 7 only, and so
// is 0x100 with those bits: the library's table then gives the same line.
constexpr unsigned int kPinWrongBits = 0xF0;
constexpr unsigned int kCodeWithoutText = 0x100;

const char *error_message(unsigned int code) {
  if (code > static_cast<unsigned int>(INT_MAX)) code = kCodeWithoutText | (code & kPinWrongBits);
  return qk_ErrorText(static_cast<int>(code));
}

char shown(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

// One dump line of 1 to 16 bytes, its hexadecimal part padded to full width
// so that the character column always starts at the same place.
void dump_line(const unsigned char *bytes, long count) {
  int width = 0;
  for (long i = 0; i < count; ++i) {
    width += std::printf("%02X ", bytes[i]);
    if (i + 1 == kBytesPerHalf && count > kBytesPerHalf) width += std::printf("- ");
  }
  std::printf("%*s%s", kHexColumnWidth - width, "", kCharColumnGap);
  for (long i = 0; i < count; ++i) std::putchar(shown(bytes[i]));
  std::putchar('\n');
}

}  // namespace

void print_line(const char *text) {
  std::fputs(text, stdout);
  std::putchar('\n');
}

// Output must be out before the program waits, also when stdout is a pipe.
void wait_for_line() {
  std::fflush(stdout);
  int c = 0;
  do {
    if (await_input_or_stop()) break;
    c = std::getchar();
  } while (c != '\n' && c != EOF);
  stop_if_signalled();
}

// A stop signal during a prompt ends the program here, before anything more
// is printed.
void wait_for_key() {
  std::fflush(stdout);
  if (!await_input_or_stop()) (void)std::getchar();
  stop_if_signalled();
}

void ShowBanner() {
  print_line("\nQK10 Key Editor v1.0.\nCreate at " __DATE__ ", " __TIME__ "\n");
  print_line("Library version is V1.0");
}

unsigned int ShowErrInfo(unsigned int code) {
  if (code == 0) return 0;
  print_line(error_message(code));
  print_line("Press Enter to quit!\r");
  wait_for_key();
  std::printf("(0x%x)\n", code);
  return code;
}

void ShowBinHex(const unsigned char *data, long length) {
  for (long done = 0; done < length; done += kBytesPerLine) {
    const long left = length - done;
    dump_line(data + done, left < kBytesPerLine ? left : kBytesPerLine);
  }
  std::putchar('\n');
}

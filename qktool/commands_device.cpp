// The device list and the token's small services: info, random numbers,
// serial numbers, LED.

#include <qktoken.h>

#include <cstdio>
#include <vector>

#include "commands.h"
#include "data_io.h"
#include "exit_status.h"
#include "pin_input.h"
#include "selection.h"
#include "token_session.h"
#include "token_listing.h"

namespace qktool {
namespace {

// The step from one qk_GenRandom call to the next, and also the number of bytes given when N is
// left out.
constexpr std::size_t kRandomBlock = 16;
constexpr long kMaxRandom = 65536;
constexpr std::size_t kSerialBytes = 8;
// Serves reading and writing alike. The usage message in run_esn spells the number out, so the two
// must change together.
constexpr int kEsnRoom = 120;

// The callers open a TokenSession first; this helper only makes the library call and turns the
// bytes into hex text.
std::string read_serial(const OpenedToken &token) {
  unsigned char serial[kSerialBytes] = {};
  check(qk_GetSN(token.handle(), serial), "reading the serial number");
  return to_hex(serial, sizeof serial);
}

// The extended serial number as text; bytes that a terminal would take for
// controls are shown as \xHH.
std::string read_esn(const OpenedToken &token) {
  char esn[kEsnRoom] = {};
  // Goes in as the room in the buffer and is then taken as the count of bytes to show. The loop
  // runs by this count and not up to a zero, so a zero byte within it appears as \x00.
  int length = kEsnRoom;
  check(qk_GetSNEx(token.handle(), esn, &length), "reading the extended serial number");
  std::string text;
  for (int i = 0; i < length; ++i) {
    // Without the unsigned type, a byte above 0x7F could be negative and print as more than two
    // hex digits.
    const auto c = static_cast<unsigned char>(esn[i]);
    // The backslash is escaped too, as \x5c, so that \xHH in the output always stands for one byte
    // and never for literal text.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      text += esc;
    }
  }
  return text;
}

// Four hex digits with leading zeros: 0x0102 gives 0102. A 16-bit value cannot need more, so the
// buffer has room to spare.
std::string read_version(const OpenedToken &token) {
  unsigned short version = 0;
  check(qk_GetVersion(token.handle(), &version), "reading the version");
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(version));
  return text;
}

void set_led(const Invocation &inv, bool on) {
  const OpenedToken token = open_selected(inv);
  const TokenSession session(token);
  check(on ? qk_TurnOnLED(token.handle()) : qk_TurnOffLED(token.handle()), "switching the LED");
}

}  // namespace

// Reads digit by digit and refuses signs, blanks and empty text. A leading zero does not mean
// octal: 010 is ten, 0x10 is sixteen. A bare 0x is too short to count as hexadecimal and fails at
// the x.
long parse_number(const std::string &text, long min, long max, const std::string &what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const int base = hex ? 16 : 10;
  long value = 0;
  bool ok = text.size() > (hex ? 2u : 0u);
  for (std::size_t i = hex ? 2 : 0; ok && i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Tests before multiplying, so value cannot overflow. With max 65536, the text 65537 stops at
    // its last digit, because 6553 is more than (65536 - 7) / 10 = 6552.
    ok = d >= 0 && value <= (max - d) / base;
    value = value * base + d;
  }
  // The upper bound is needed here as well: with max 8, the text 9 passes the loop, since (8 - 9)
  // / 10 is cut to 0.
  if (!ok || value < min || value > max) {
    usage_error(what + " must be a number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

void run_list(const Invocation &inv) {
  const std::vector<qk_token_info> devices = list_devices();
  // The JSON form comes before the test for an empty list, so a script gets an array even when no
  // device is found.
  if (inv.has(Opt::kJson)) {
    std::vector<JsonObject> items;
    for (const qk_token_info &info : devices) items.push_back(device_json(info));
    write_text(inv, json_array(items));
    return;
  }
  // The notice goes to standard error, which leaves standard output empty, and the command still
  // returns normally.
  if (devices.empty()) {
    std::fprintf(stderr, "qktool: no device with the tokens' USB identifiers %04x:%04x\n",
                 static_cast<unsigned>(QK_VendorID), static_cast<unsigned>(QK_ProductID));
    return;
  }
  write_text(inv, device_table(devices));
}

void run_info(const Invocation &inv) {
  // Asks the discovery for the serial number and version; the bits in info.have tell below which
  // of them it obtained.
  const OpenedToken token = open_selected(inv, qk::programs::kSerial | qk::programs::kVersion);
  const qk_token_info &info = token.info();
  TokenSession session(token);
  // A fact the discovery could not read is asked again, so that its failure
  // is told.
  const std::string serial = (info.have & QK_INFO_SERIAL) ? serial_text(info) : read_serial(token);
  const std::string version = (info.have & QK_INFO_VERSION) ? version_text(info) : read_version(token);
  // Always read from the token. Nothing has been written yet, so a failure here leaves no partial
  // report.
  const std::string esn = read_esn(token);
  session.end();
  write_text(inv, "device:  " + device_path(info) + "\nmodel:   " + model_name(info.model) + "\npid:     " +
                      token.pid() + "\nserial:  " + serial + "\nversion: " + version + "\nesn:     " + esn + "\n");
}

void run_random(const Invocation &inv) {
  const long n = inv.operands.empty() ? static_cast<long>(kRandomBlock)
                                      : parse_number(inv.operands[0], 1, kMaxRandom, "N");
  const OpenedToken token = open_selected(inv);
  // The spare block gives the last call room for a whole block. For N = 20 the buffer has 36
  // bytes, the calls fill 0 to 15 and 16 to 31, and the resize keeps the first 20.
  Bytes out(static_cast<std::size_t>(n) + kRandomBlock);
  {
    // One wait for the token, however many blocks are asked for.
    const TokenSession session(token);
    for (std::size_t done = 0; done < static_cast<std::size_t>(n); done += kRandomBlock) {
      check(qk_GenRandom(token.handle(), out.data() + done), "random numbers");
    }
  }
  out.resize(static_cast<std::size_t>(n));
  write_output(inv, out);
}

void run_serial(const Invocation &inv) {
  const OpenedToken token = open_selected(inv);
  TokenSession session(token);
  const std::string serial = read_serial(token);
  session.end();
  write_text(inv, serial + "\n");
}

void run_esn(const Invocation &inv) {
  const std::string *text = inv.value(Opt::kSet);
  // Tested before the PIN is asked for, and it also keeps the copy below within the buffer.
  // Exactly 120 bytes are accepted.
  if (text != nullptr && text->size() > static_cast<std::size_t>(kEsnRoom)) {
    usage_error("the extended serial number holds at most 120 bytes");
  }
  // Without --set the command only reads, and needs no PIN; writing takes the SO PIN.
  if (text == nullptr) {
    const OpenedToken token = open_selected(inv);
    TokenSession session(token);
    const std::string esn = read_esn(token);
    session.end();
    write_text(inv, esn + "\n");
    return;
  }
  PinText so_pin;
  read_pin(inv, PinRole::kSo, so_pin);
  const OpenedToken token = open_selected(inv);
  const TokenSession login(token, PinRole::kSo, so_pin);
  // All 120 bytes, so that no part of an older, longer text stays behind.
  char esn[kEsnRoom] = {};
  // string::copy adds no closing zero. The bytes after the text stay zero from the initialisation,
  // and a full 120-byte text has none, which is why the length is passed along.
  text->copy(esn, text->size());
  check(qk_SetSNEx(token.handle(), esn, kEsnRoom), "writing the extended serial number");
}

void run_led_on(const Invocation &inv) { set_led(inv, true); }
void run_led_off(const Invocation &inv) { set_led(inv, false); }

}  // namespace qktool

// A bus of fake devices behind the library's table of device I/O
// (qk210hid/usb_io.h), for programs that link the library's objects and play
// the tokens themselves in process: the device layer's tests and the
// fuzzers. A Token answers the transfers and gives the clock and pauses of
// the answer poll. The fake checks what the library must keep to whatever
// the token does: calls only on open handles, interface 0 claimed once and
// released, transfers only with it claimed and with the lock of the
// exchanges held, no close while it is claimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qkfake {

inline constexpr std::size_t kFrame = 64;

// One USB device on the fake bus (bus "001", device files "001", "002", ...).
struct DeviceSpec {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t product_string = 1;  // iProduct; 0: none
  bool open_fails = false;
};

// Plays the tokens behind the fake bus. Device numbers are positions in the
// list given to reset(). Called without any lock of the fake held, on the
// library's threads.
class Token {
 public:
  virtual ~Token() = default;
  // A SET_REPORT: returns the transfer's result (64, a short count or -errno).
  virtual int command(int dev, const unsigned char wire[kFrame]) = 0;
  // A GET_REPORT with its time-out: fills up to 64 bytes; returns the count
  // or -errno.
  virtual int answer(int dev, unsigned char wire[kFrame], int timeout_ms) = 0;
  // The library opened the device.
  virtual void opened(int dev) { (void)dev; }
  // False once the device is unplugged: opening it fails.
  virtual bool present(int dev) const {
    (void)dev;
    return true;
  }
  // The monotonic clock of the answer poll, and one of its pauses: by
  // default a clock that stands still and pauses that cost no time.
  virtual long now_ns() { return 0; }
  virtual void pause(unsigned micros) { (void)micros; }
};

// How the fake learns of the lock and tells of a misuse.
struct Checks {
  // Whether the exchanges' lock is held now; asked at every transfer.
  bool (*lock_held)();
  // A misuse seen in the call named: reported, and the fake goes on.
  void (*misuse)(const char *what, const char *call);
};

// Puts the fake bus in place of the library's libusb table; the library's
// result (0). uninstall() puts the libusb table back.
int install(const Checks &checks);
void uninstall();

// A fresh bus from layout (at most 8 devices), answered by token (not
// owned). Device handles of the previous bus must be closed; they are freed.
void reset(const std::vector<DeviceSpec> &layout, Token *token);

// Transfers made since the last reset() (SET_REPORT and GET_REPORT each count).
unsigned long transfers();

// Whether an open handle has interface 0 claimed, and whether any handle the
// library opened is still open.
bool interface_claimed();
bool handle_open();

}  // namespace qkfake

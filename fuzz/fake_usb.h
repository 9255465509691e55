// In-process stand-ins for what the library reaches outside itself, so that a
// fuzz input can play the token without a daemon or a kernel:
//  - the device I/O: a table of the library's (qk210hid/usb_io.h) in place
//    of its libusb one, with a fake bus whose transfers a Token answers, and
//    pauses that cost no time;
//  - the System V semaphore set (and the pauses of its set-up), reached
//    through the linker's --wrap, so runs touch no machine-wide state.
// It also checks what must hold around every library call: transfers only
// while the semaphore is held and interface 0 is claimed, and afterwards the
// semaphore free, no interface claimed, no device handle left open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qkfuzz {

inline constexpr std::size_t kFrame = 64;

// The token's model of the encrypted channel, as a QK210 keeps it.
struct Channel {
  bool on = false;
  unsigned char key[24] = {};   // session key bytes 0-7, 8-15, 0-7
};

// One USB device on the fake bus.
struct DeviceSpec {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t product_string = 1;   // iProduct; 0: none
  bool open_fails = false;
};

// Plays the tokens behind the fake bus. Device numbers are positions in the
// list given to reset().
class Token {
 public:
  virtual ~Token() = default;
  // A SET_REPORT: returns the transfer's result (64, a short count or -errno).
  virtual int command(int dev, const unsigned char wire[kFrame]) = 0;
  // A GET_REPORT: fills up to 64 bytes; returns the count or -errno.
  virtual int answer(int dev, unsigned char wire[kFrame]) = 0;
  // The library opened the device (the channel as the token keeps it goes on
  // again, with the session key it already gave out).
  virtual void opened(int dev) { (void)dev; }
  // False once the device is unplugged: opening it fails.
  virtual bool present(int dev) const {
    (void)dev;
    return true;
  }
};

// Marks the thread as running one fuzz input: its pauses are skipped.
class InInput {
 public:
  InInput();
  ~InInput();
  InInput(const InInput &) = delete;
  InInput &operator=(const InInput &) = delete;
  static bool active();
};

// Builds a fresh bus from layout, answered by token (not owned). Call before
// every fuzz input; device handles of a previous input must be closed.
void reset(const std::vector<DeviceSpec> &layout, Token *token);

// Transfers made since the last reset() (SET_REPORT and GET_REPORT each count).
unsigned long transfers();

// Semaphores that are not 0 in the counter set with this key (the programs'
// login marks, PIN epochs); 0 while it does not exist.
int nonzero_counters(key_t key);

// Aborts unless the semaphore is free and no interface is claimed.
void check_quiescent(const char *after);
// Aborts unless every device handle the library opened is closed again.
void check_no_open_handles(const char *after);

// Reports the failed check on stderr and aborts (the fuzzer keeps the input).
[[noreturn]] void fail(const char *what, const char *after);

// The transport key the harness configures the library with (settings file
// written by configure_library()).
extern const unsigned char kTransportKey[16];
extern const unsigned char kDefaultUserPin[8];

// Writes a private settings file with kTransportKey and kDefaultUserPin,
// points QKTOKEN_CONF at it, has the library load it, and removes it again.
// The harnesses' LLVMFuzzerInitialize (in fake_usb.cpp) calls it, after it
// put the fake table in.
void configure_library();

// Channel helpers built on the library's own block primitive: the token side
// of the session key exchange and of the frame cipher.
void channel_from_session_key(const unsigned char session[16], Channel &out);
void wrap_session_key(const unsigned char session[16], unsigned char out[16]);
void unwrap_session_key(const unsigned char wrapped[16], unsigned char out[16]);
void wrap_body(const Channel &c, unsigned char frame[kFrame]);
void unwrap_body(const Channel &c, unsigned char frame[kFrame]);

}  // namespace qkfuzz

// Test-side interface of the token simulator.
//
// A Simulator object starts one simulator daemon (qksimd) in a fresh
// temporary folder with a set of tokens, exports the environment that points
// libusb 0.1 and the interposer at it (USB_DEVFS_PATH, QKSIM_SOCKET) for the
// calling process and its children, and stops the daemon when destroyed.
// Programs under test must run with the interposer libqksim_preload.so
// preloaded (the test targets get it through CTest's environment).
//
// All control calls go to the daemon over its Unix socket; they throw
// std::runtime_error when the daemon cannot be reached or refuses the call.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qksim {

using Frame64 = std::array<uint8_t, 64>;

enum class Model { QK10, QK210 };

// What a token holds when the simulator starts it ("powers it up").
struct TokenSpec {
  Model model = Model::QK210;
  std::array<uint8_t, 4> pid{0x0A, 0x0B, 0x0C, 0x0D};
  std::array<uint8_t, 8> serial{1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t version = 0x0102;
  std::array<uint8_t, 8> so_pin{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  std::array<uint8_t, 8> user_pin{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  // Key the QK210 shares with the library; ignored for the QK10.
  std::array<uint8_t, 16> transport_key{};
  bool product_string = true;    // false: iProduct = 0 in the device descriptor
  uint16_t vendor_id = 0;        // 0: the build's QK_VENDOR_ID
  uint16_t product_id = 0;       // 0: the build's QK_PRODUCT_ID
  // Data area at power-up: data from data_offset on, zeros elsewhere.
  uint16_t data_offset = 0;
  std::vector<uint8_t> data;
};

// One frame as the token saw it. Commands and answers alternate per exchange.
struct FrameRecord {
  uint64_t seq = 0;            // increasing over all tokens of the daemon
  bool command = true;         // true: host to token (SET_REPORT); false: answer
  bool wrapped = false;        // body travelled under the session key
  Frame64 wire{};              // bytes on the wire
  Frame64 clear{};             // bytes after unwrapping (== wire when clear)
  pid_t pid = 0;               // process that made the transfer
};

// Token state as the simulator holds it (for assertions).
struct TokenState {
  std::array<uint8_t, 4> pid{};
  std::vector<uint8_t> data_area;                       // 6144 bytes
  std::array<std::array<uint8_t, 32>, 9> hmac_keys{};   // [1..8]
  std::array<std::array<uint8_t, 16>, 9> tdes_keys{};   // [1..8]
  std::array<uint8_t, 8> user_pin{}, so_pin{};
  int user_attempts_left = 0, so_attempts_left = 0;
  uint8_t retry_setting = 0;   // byte 1 of the last 0x44
  uint8_t retry_flag = 0;      // byte 2 of the last 0x44
  bool led_on = false;
  bool user_verified = false, so_verified = false;
  std::array<uint8_t, 120> ext_serial{};
  std::vector<uint8_t> rsa_n, rsa_d;   // 128 bytes each, most significant first
  std::array<uint8_t, 16> session_key{};
  uint64_t violations = 0;     // commands that arrived before the previous answer was fetched
};

struct Options {
  std::string state_dir;       // non-empty: token state persists in this folder
  bool real_sleep = false;     // true: the interposer does not shorten sleep/usleep
};

class Simulator {
 public:
  explicit Simulator(std::vector<TokenSpec> tokens, Options options = {});
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::string &root() const;         // temporary folder of this instance
  const std::string &devfs_path() const;   // value of USB_DEVFS_PATH
  const std::string &socket_path() const;  // value of QKSIM_SOCKET
  void export_env() const;                 // setenv of both (done by the constructor)

  // Frames of token t (0-based, in the order of the constructor's list).
  std::vector<FrameRecord> frames(int t) const;
  void clear_frames(int t);
  TokenState state(int t) const;

  // Fault injection. Counts apply to the next transfers of that kind.
  void fail_get_report(int t, int times, int err = 32 /* EPIPE */);
  void fail_set_report(int t, int times, int err = 5 /* EIO */);
  void short_set_report(int t, int bytes, int times = 1);  // SET_REPORT moves only `bytes`
  void short_answer(int t, int bytes, int times = 1);      // GET_REPORT returns `bytes`
  // Answer `command` with `status` (in the clear byte 0) after letting
  // `skip` such commands through, for `times` commands (-1: for ever).
  void force_status(int t, uint8_t command, uint8_t status, int skip = 0, int times = 1);
  void delay_answers(int t, int ms);   // every GET_REPORT ioctl blocks ms milliseconds
  void unplug(int t);                  // device file removed, transfers give ENODEV
  // Unplug after the token has received `commands` more commands (0: at the
  // next one, before it is answered).
  void unplug_after(int t, int commands);
  void plug(int t);                    // back, powered up again (new session key)
  void renew_session_key_each_a0(int t, bool on);
  // Reset the token's state to its desc (as at start).
  void power_cycle(int t);

  uint64_t violations(int t) const;
  uint64_t pauses_seen() const;        // sleep/usleep calls reported by the interposer

 private:
  struct Impl;
  Impl *impl_;
};

// Counters of the interposer in the calling process: sleep() calls with
// their seconds, usleep() calls with their microseconds. Zero when the
// interposer is not loaded.
struct PauseCounts {
  uint64_t sleeps = 0, sleep_seconds = 0, usleeps = 0, usleep_micros = 0;
};
PauseCounts pause_counts();
void reset_pause_counts();

}  // namespace qksim

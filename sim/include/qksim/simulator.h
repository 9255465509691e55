// Client interface of the token simulator.
//
// A Simulator object starts one simulator daemon (qksimd) in a fresh
// temporary folder with a set of tokens, exports the environment that points
// libusb 0.1 and the interposer at it (USB_DEVFS_PATH, QKSIM_SOCKET) for the
// calling process and its children, and stops the daemon when destroyed.
// Programs under test must run with the interposer libqksim_preload.so
// preloaded.
//
// A Controller steers the tokens of a simulator that runs already, e.g. one
// started by qksim-run: Controller::from_environment() finds it through
// QKSIM_SOCKET. A Simulator is a Controller of its own instance.
//
// All control calls go to the daemon over its Unix socket; they throw
// std::runtime_error when the daemon cannot be reached or refuses the call.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace qksim {

using Frame64 = std::array<uint8_t, 64>;

constexpr size_t kDataAreaSize = 6144;
constexpr int kKeySlots = 8;         // key slots 1..8
constexpr int kMaxPinAttempts = 15;  // attempts of a PIN on a fresh token

enum class Model : uint8_t { QK10, QK210 };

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
  // true: the program under test may not open the device file for writing
  // (as without the access rights): every transfer fails with EPERM.
  bool read_only = false;
  // Data area at power-up: data from data_offset on, zeros elsewhere.
  uint16_t data_offset = 0;
  std::vector<uint8_t> data;
};

// The records below travel between the daemon and its clients, and the
// TokenData part into state files, byte for byte: plain fields, laid out
// without padding (so no stray memory goes along), flags 0 or 1.

// One frame as the token saw it. Commands and answers alternate per exchange.
struct FrameRecord {
  uint64_t seq = 0;            // increasing over all tokens of the daemon
  int32_t pid = 0;             // process that made the transfer
  bool command = true;         // true: host to token (SET_REPORT); false: answer
  bool wrapped = false;        // body travelled under the session key
  uint8_t unused[2]{};
  Frame64 wire{};              // bytes on the wire
  Frame64 clear{};             // bytes after unwrapping (== wire when clear)
};

// What a token keeps across power-downs: its flash. With a state folder it
// also lasts from one simulator to the next.
struct TokenData {
  std::array<uint8_t, kDataAreaSize> data_area{};
  std::array<std::array<uint8_t, 32>, kKeySlots + 1> hmac_keys{};  // [1..8]
  std::array<std::array<uint8_t, 16>, kKeySlots + 1> tdes_keys{};  // [1..8]
  std::array<uint8_t, 8> user_pin{}, so_pin{};
  std::array<uint8_t, 120> ext_serial{};
  // The key pair, least significant byte first (the token's order); each
  // number counts only with its flag.
  std::array<uint8_t, 128> rsa_n{}, rsa_d{};
  uint8_t has_rsa_n = 0, has_rsa_d = 0;
  uint8_t user_attempts_left = kMaxPinAttempts, user_attempts_max = kMaxPinAttempts;
  uint8_t so_attempts_left = kMaxPinAttempts, so_attempts_max = kMaxPinAttempts;
  uint8_t retry_setting = 0;   // byte 1 of the last 0x44
  uint8_t retry_flag = 0;      // byte 2 bit 7 of the last 0x44
  uint8_t led_on = 0;
  uint8_t unused[3]{};
};

// A number of the key pair as every interface of the library has it, most
// significant byte first.
inline std::vector<uint8_t> most_significant_first(const std::array<uint8_t, 128> &token_order) {
  return {token_order.rbegin(), token_order.rend()};
}

// Everything the simulator tells of a token: the data it keeps, the state of
// the current power-up and the device as the bus shows it. The daemon holds
// each token in this one form and sends it as it is.
struct TokenState : TokenData {
  // Lost at power-down.
  std::array<uint8_t, 16> session_key{};
  uint8_t user_verified = 0, so_verified = 0;
  // The device, as described (TokenSpec) and as the bus shows it.
  Model model = Model::QK210;
  uint8_t plugged = 1;
  uint8_t read_only = 0;          // device file without write access
  uint8_t devnum = 0;             // device file 001/NNN of bus 001
  uint16_t version = 0;
  std::array<uint8_t, 4> pid{};
  std::array<uint8_t, 8> serial{};
  uint64_t violations = 0;        // commands that arrived before the previous answer was fetched
};

static_assert(std::is_trivially_copyable_v<FrameRecord> && std::has_unique_object_representations_v<FrameRecord> &&
                  std::is_trivially_copyable_v<TokenState> && std::has_unique_object_representations_v<TokenState>,
              "records travel byte for byte, without padding");

struct Options {
  std::string state_dir;       // non-empty: token state persists in this folder
  bool real_sleep = false;     // true: the interposer does not shorten sleep/usleep
};

class Controller {
 public:
  // The simulator serving at socket_path.
  explicit Controller(std::string socket_path);
  // The simulator named by QKSIM_SOCKET (set by qksim-run and by Simulator).
  static Controller from_environment();

  const std::string &socket_path() const { return socket_; }

  int token_count() const;

  // Frames of token t (0-based, in the order of the tokens list).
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
  // The device file is removed; transfers on open handles give ENODEV.
  void unplug(int t);
  // Unplug after the token has received `commands` more commands (0: at the
  // next one, before it is answered); -1 cancels.
  void unplug_after(int t, int commands);
  // Back as the kernel shows a new device: a device file under the next
  // free device number; powered up (new session key, no logins).
  void plug(int t);
  void renew_session_key_each_a0(int t, bool on);
  // Device file read-only (or writable again) for later opens; descriptors
  // already open keep their access.
  void set_read_only(int t, bool on);
  // The power goes and comes back: the device is unplugged and plugged
  // (handles opened before are dead, a new device number). The stored data
  // stay, unless restore_desc puts them back to the token's TokenSpec.
  void power_cycle(int t, bool restore_desc = false);

  uint64_t violations(int t) const;
  uint64_t pauses_seen() const;        // sleep/usleep calls reported by the interposer

 protected:
  Controller() = default;
  std::string socket_;
};

class Simulator : public Controller {
 public:
  explicit Simulator(std::vector<TokenSpec> tokens, Options options = {});
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::string &root() const;         // temporary folder of this instance
  const std::string &devfs_path() const;   // value of USB_DEVFS_PATH
  void export_env() const;                 // setenv of both (done by the constructor)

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

// The records of the token simulator: what a token is described by
// (TokenSpec), what it keeps and shows (TokenData, TokenState), the frames
// it saw (FrameRecord) and the pauses the interposer counted. They travel
// between the daemon and its clients, and the TokenData part into state
// files, byte for byte. The client library's header qksim/simulator.h
// includes this one (installed beside it as qksim/token_records.h).
#ifndef QKSIM_TOKEN_RECORDS_H
#define QKSIM_TOKEN_RECORDS_H

#include <array>
#include <cstddef>
#include <cstdint>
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

// The records below are plain fields, laid out without padding (so no stray
// memory goes along), flags 0 or 1.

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

// Pauses counted by the interposer: sleep() calls with their seconds,
// usleep() and clock_nanosleep() calls with their microseconds, and the
// calls of any of them that asked for a second or more.
struct PauseCounts {
  uint64_t sleeps = 0, sleep_seconds = 0, usleeps = 0, usleep_micros = 0;
  uint64_t long_pauses = 0;
};

static_assert(std::is_trivially_copyable_v<PauseCounts> && std::has_unique_object_representations_v<PauseCounts>,
              "records travel byte for byte, without padding");

}  // namespace qksim

#endif  // QKSIM_TOKEN_RECORDS_H

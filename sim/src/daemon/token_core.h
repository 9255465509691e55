// What a token holds: the data it keeps across power-downs and the state of
// one power-up (logins, session key, the multi-frame RSA work).
#pragma once

#include <array>
#include <cstdint>

#include "channel_cipher.h"
#include "frame_layout.h"
#include "qksim/simulator.h"
#include "rsa_engine.h"

namespace qksim {

constexpr int kMaxPinAttempts = 15;

struct PinCounter {
  int max = kMaxPinAttempts;
  int left = kMaxPinAttempts;
};

// Kept in the token's flash; persisted when a state folder is given.
struct TokenData {
  std::array<uint8_t, kDataAreaSize> data_area{};
  std::array<std::array<uint8_t, 32>, kKeySlots + 1> hmac_keys{};
  std::array<std::array<uint8_t, 16>, kKeySlots + 1> tdes_keys{};
  std::array<uint8_t, 8> user_pin{}, so_pin{};
  PinCounter user_tries, so_tries;
  uint8_t retry_setting = 0, retry_flag = 0;
  bool led_on = false;
  std::array<uint8_t, 120> ext_serial{};
  bool has_modulus = false, has_private_exponent = false;
  rsa::Number rsa_n{}, rsa_d{};  // token order, least significant byte first
};

// The multi-frame operation in progress (key generation, key-part load, RSA
// operation): its command, the frame it takes next, and the slot and part of
// a load. code 0: none.
struct Operation {
  uint8_t code = 0;
  uint8_t next_frame = 0;
  uint8_t slot = 0, part = 0;
};

// Lost when the token loses power.
struct TokenSession {
  bool user_right = false, so_right = false;
  Key16 session_key{};
  Operation operation;
  rsa::Number rsa_input{}, rsa_result{}, rsa_load{};
  bool rsa_result_ready = false;
};

struct TokenCore {
  TokenSpec desc;
  TokenData data;
  TokenSession session;
  bool data_changed = false;  // set by commands that change TokenData
};

TokenData initial_data(const TokenSpec &desc);

// Fresh session: no logins, a new random session key.
void power_up(TokenCore &core);

}  // namespace qksim

// What a token holds: its state as the simulator reports it (stored data,
// logins, session key, the device) and the work in progress of multi-frame
// operations, lost at power-down.
#pragma once

#include <array>
#include <cstdint>

#include "channel_cipher.h"
#include "frame_layout.h"
#include "../common/token_records.h"
#include "rsa_engine.h"

namespace qksim {

// The multi-frame operation in progress (key generation, key-part load, RSA
// operation): its command, the frame it takes next, and the slot and part of
// a load. code 0: none.
struct Operation {
  uint8_t code = 0;
  uint8_t next_frame = 0;
  uint8_t slot = 0, part = 0;
};

// Lost when the token loses power; never reported.
struct TokenSession {
  Operation operation;
  rsa::Number rsa_input{}, rsa_result{}, rsa_load{};
  bool rsa_result_ready = false;
};

struct TokenCore {
  TokenSpec desc;
  TokenState state;
  TokenSession session;
  bool data_changed = false;  // set by commands that change the TokenData part
};

TokenData initial_data(const TokenSpec &desc);

// Fresh session: no logins, a new random session key.
void power_up(TokenCore &core);

}  // namespace qksim

#pragma once

#include <cstdint>
#include <span>

#include "protocol.h"

namespace qk {

using SessionKeySpan = std::span<uint8_t, kSessionKeySize>;

// The 0xA0 exchange; caller holds the process lock. On success key receives the
// unwrapped session key. *answered tells whether the token accepted 0xA0 (a
// QK210), also when the result is 5 because no transport key is configured.
int session_key_exchange(int handle, SessionKeySpan key, bool *answered);

}  // namespace qk

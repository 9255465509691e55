#pragma once

#include <cstddef>

namespace qk {

inline constexpr std::size_t kSessionKeySize = 16;

// The 0xA0 exchange; caller holds the process lock. On success key receives the
// unwrapped session key. *answered tells whether the token accepted 0xA0 (a
// QK210), also when the result is 5 because no transport key is configured.
int session_key_exchange(int handle, unsigned char key[16], bool *answered);

}  // namespace qk

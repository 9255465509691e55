// The token's commands: one clear command frame in, one clear answer out.
#pragma once

#include "token_core.h"

namespace qksim {

Frame64 execute_command(TokenCore &core, const Frame64 &command);

// The answer a token gives with only a status byte.
Frame64 status_answer(uint8_t status);

}  // namespace qksim

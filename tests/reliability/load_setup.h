// The test side of the load tests: the token prepared for the workload, and
// the check of what the regions hold at the end.
#pragma once

#include <string>

#include "qksim/simulator.h"

namespace reliability {

// Finds and opens the one token, logs in as SO and stores the HMAC key of
// the workload. Returns 0 or the failing code; *handle receives the handle.
int prepare_token(int *handle);

// The regions 0..regions-1 of the token's data area hold what the last of
// `rounds` rounds wrote; *mismatch names the first that does not.
bool regions_hold_last_round(const qksim::TokenState &state, int regions, int rounds,
                             std::string *mismatch);

}  // namespace reliability

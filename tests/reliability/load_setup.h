// The test side of the load tests: the token prepared for the workload, and
// the check of what the regions hold at the end.
#pragma once

#include <string>
#include <vector>

#include "operation_loop.h"
#include "qksim/simulator.h"

namespace reliability {

// Finds and opens the one token, logs in as SO and stores the HMAC key of
// the workload. Returns 0 or the failing code; *handle receives the handle.
int prepare_token(int *handle);

// prepare_token, then a fresh RSA key pair made by OpenSSL loaded into the
// token (its modulus in *modulus) and the 3DES key of the operation rounds.
int prepare_operations_token(int *handle, Modulus *modulus);

// Runs the operation rounds on `threads` threads of this process sharing the
// handle, as actors first_actor, first_actor + 1, ...; returns one error text
// per failing thread.
std::vector<std::string> run_operation_threads(int handle, int first_actor, int threads, int rounds,
                                               const Modulus &modulus);

// The regions 0..regions-1 of the token's data area hold what the last of
// `rounds` rounds wrote; *mismatch names the first that does not.
bool regions_hold_last_round(const qksim::TokenState &state, int regions, int rounds,
                             std::string *mismatch);

}  // namespace reliability

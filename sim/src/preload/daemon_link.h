// The interposer's connection to the simulator daemon: one per thread and
// process (a forked child opens its own), closed when the thread ends; its
// descriptor is close-on-exec and above the standard ones.
#pragma once

#include <stddef.h>

#include "../common/protocol.h"

namespace qksim::preload {

// Sends req with `out_len` payload bytes and waits for the answer; up to
// in_cap answer bytes land in `in` (in_len receives their number). false
// with errno when the daemon cannot be reached.
bool call(proto::Request &req, const void *out, size_t out_len, proto::Response &resp, void *in, size_t in_cap,
          size_t &in_len);

}  // namespace qksim::preload

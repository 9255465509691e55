// One command exchange with a token (SET_REPORT, bounded GET_REPORT poll).
#pragma once

#include "qk210hid/frame.h"

namespace qk {

// Pauses between failed fetches and the bound of the poll.
inline constexpr unsigned kPollPauseMicros = 500000;
inline constexpr int kPollMaxPauses = 60;
inline constexpr long kPollBoundMillis = 30000;
// The time-out of one transfer.
inline constexpr int kTransferTimeoutMs = 20000;

// One exchange for a caller that holds the process lock (shared or
// exclusive); takes the machine semaphore unless the thread holds it already.
// The command is wrapped in place on a token with a channel key; the response
// holds the token's answer (unwrapped) whenever one came.
int exchange(int handle, FrameSpan command, FrameSpan response);

}  // namespace qk

// One command exchange with a token (SET_REPORT, bounded GET_REPORT poll).
#pragma once

namespace qk {

// Pauses between failed fetches (each to its own deadline on the monotonic
// clock, resumed after a signal) and the bound of the poll.
inline constexpr unsigned kPollPauseMicros = 500000;
inline constexpr int kPollMaxPauses = 60;
inline constexpr long kPollBoundMillis = 30000;

// One exchange for a caller that holds the process lock (shared or
// exclusive); takes the machine semaphore unless the thread holds it already.
int exchange(int handle, unsigned char command[64], unsigned char response[64]);

}  // namespace qk

// The monotonic clock, which every bounded wait of the device layer goes by:
// changes of the wall clock neither shorten nor stretch them.
#pragma once

#include <time.h>

namespace qk {

inline constexpr long kNanosPerSecond = 1000000000L;
inline constexpr long kNanosPerMilli = 1000000L;

inline long monotonic_nanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kNanosPerSecond + now.tv_nsec;
}

inline timespec to_timespec(long nanos) { return {nanos / kNanosPerSecond, nanos % kNanosPerSecond}; }

}  // namespace qk

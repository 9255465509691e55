// The workload of the load tests, run by each worker process and by each
// thread of the thread test: write its own 60-byte region of the data area,
// read it back, fetch random bytes and have the token compute HMAC-MD5, over
// and over, checking every answer.
#pragma once

#include <cstdint>
#include <string>

namespace reliability {

inline constexpr int kRegionBytes = 60;   // one data field per region
inline constexpr int kExchangesPerRound = 4;
inline constexpr int kHmacSlot = 1;
// The HMAC-MD5 key the tests store in kHmacSlot (32 characters, no zero).
inline constexpr char kHmacKey[] = "reliability: 32-byte HMAC key!!!";

// A step of the splitmix64 generator: the tests' deterministic bytes.
uint64_t splitmix(uint64_t x);

// The bytes region r holds after round n (deterministic, so that the test
// can check the token's data area at the end).
void region_bytes(int region, int round, unsigned char out[kRegionBytes]);

// Runs `rounds` rounds on an open handle whose caller may write. Returns 0,
// or the first failing library code (or -1 for a wrong answer) with a
// description in *error.
int run_rounds(int handle, int region, int rounds, std::string *error);

}  // namespace reliability

// Bounded blocking I/O on the daemon's Unix socket. Plain C++ without the
// standard library: the interposer uses it inside arbitrary programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qksim::io {

// Connects to the Unix socket at path; -1 with errno on failure.
int connect_unix(const char *path);

// Reads or writes exactly n bytes within timeout_ms in total. false with
// errno set (ETIMEDOUT, EPIPE on end of stream, or the call's error).
bool read_full(int fd, void *buf, size_t n, int timeout_ms);
bool write_full(int fd, const void *buf, size_t n, int timeout_ms);

// Milliseconds of a monotonic clock.
int64_t now_ms();

// Sleeps for ms milliseconds with nanosleep (never sleep/usleep, which the
// interposer replaces).
void pause_ms(int ms);

}  // namespace qksim::io

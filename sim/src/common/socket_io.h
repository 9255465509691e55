// Bounded blocking I/O on the daemon's Unix socket. Plain C++ without the
// standard library: the interposer uses it inside arbitrary programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qksim::io {

// The simulator's descriptors stay clear of the standard ones (a program
// started with stdin closed must not read its input from the daemon's
// socket) and are closed on exec.
constexpr int kFirstPrivateFd = 10;

// fd moved to a close-on-exec descriptor numbered kFirstPrivateFd or above
// (3 or above when the limit of open files is that low); fd itself when it
// cannot be moved.
int lift_fd(int fd);

// Connects to the Unix socket at path; -1 with errno on failure. The
// descriptor is lifted.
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

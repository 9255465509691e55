// Several processes at once: children that prepare untimed, say they are
// ready, wait for one start signal and then do their work, timed from the
// signal to the last exit. Also the one operation they make: a raw RSA
// private-key operation (7 exchanges).
#pragma once

#include <sys/types.h>

#include <functional>

namespace qkbench {

// The pipes between the parent and its children: each child writes one byte
// to `ready`; the parent closes its end of `go` to start them all.
struct StartLine {
  int ready[2];
  int go[2];
};

// In a child, after its untimed preparation: says it is ready and waits for
// the start. Exits the child when the parent is gone.
void ready_and_wait(const StartLine &line);

// Calls start(i, line) for i = 1..count; each forks a child that calls
// ready_and_wait before its timed work and exits with 0 when that succeeded.
// Returns the seconds from the start signal until the last child exited;
// aborts when one could not get ready or failed.
double run_children(int count, const std::function<pid_t(int, const StartLine &)> &start);

// Forks a child that opens token `number` itself (a child does not inherit
// its parent's handles), makes one operation untimed (its first touches of
// its memory and of the simulator are not the library's cost), waits for the
// start and makes `operations` more; it exits with 0 when all succeeded.
pid_t start_rsa_process(int number, int operations, const StartLine &line);

// Key 0's private operation on a block below any 1024-bit modulus, without
// padding (library mode 2).
int rsa_private(int handle);

}  // namespace qkbench

// Semaphores of the library's own sets (internal.h: open_semaphore_set) used
// as machine-wide counters: values written without SEM_UNDO, so that they
// outlive their writer.
#pragma once

namespace qk::programs {

// The value of semaphore i, or -errno.
int counter_value(int set, int i);

// Sets semaphore i to value. Returns 0 or -errno.
int set_counter(int set, int i, int value);

// Adds 1 to semaphore i; at the largest value a semaphore takes it starts
// again from 0. Returns the new value or -errno.
int bump_counter(int set, int i);

}  // namespace qk::programs

// System V semaphore sets that the programs use as machine-wide counters:
// values written without SEM_UNDO, so that they outlive their writer.
#pragma once

#include <sys/types.h>

namespace qk::programs {

// The set with this key and at least `size` semaphores: looked up, or (with
// create) made with mode 0666 and every value 0. Returns its identifier;
// -ENOENT when it does not exist and create is false; -EINVAL for a set with
// fewer semaphores; another -errno when it cannot be used or made.
int counter_set(key_t key, int size, bool create);

// The value of semaphore i, or -errno.
int counter_value(int set, int i);

// Sets semaphore i to value. Returns 0 or -errno.
int set_counter(int set, int i, int value);

// Adds 1 to semaphore i; at the largest value a semaphore takes it starts
// again from 0. Returns the new value or -errno.
int bump_counter(int set, int i);

}  // namespace qk::programs

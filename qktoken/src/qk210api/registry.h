// Registry of the processes that opened each handle, for the API functions.
#pragma once

#include <cstdint>

namespace qk::api {

// True when the calling process (getpid) opened the handle: every API
// function on a handle asks this first.
bool caller_registered(int handle);

// Removes the caller from the handle's row and tells whether the row is empty
// afterwards, as one step, so that another thread cannot register in between.
// Returns 0, or -EDEADLK inside a transaction of the calling thread.
int remove_caller(int handle, bool *row_left_empty);

// First discovery of the process: set up the machine-wide semaphore once.
// Every discovery: forget every registration. Returns 0, or -EDEADLK inside
// a transaction of the calling thread.
int prepare_discovery();

// The one-time set-up of prepare_discovery alone, for the programs'
// discovery. Returns 0, or -EDEADLK inside a transaction.
int set_up_semaphore();

// For the programs' discovery, with the process lock held exclusively: the
// handle's row holds the calling process alone; the row is emptied; the
// calling process is added to the row (0, or QK_ERR_TOO_MANY_PROCESSES when
// the row has no free entry: then it is unchanged).
void register_alone_locked(int handle);
void clear_row_locked(int handle);
int register_caller_locked(int handle);

}  // namespace qk::api

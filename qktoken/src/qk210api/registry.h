// Registry of the processes that opened each handle, for the API functions.
#pragma once

#include <cstdint>

namespace qk::api {

// True when the calling process (getpid) opened the handle: every API
// function on a handle asks this first.
bool caller_registered(int handle);

// Removes the caller from the handle's row and tells whether the row is empty
// afterwards, as one step, so that another thread cannot register in between.
bool remove_caller_and_check_empty(int handle);

// First discovery of the process: set up the machine-wide semaphore once.
// Every discovery: forget every registration.
void prepare_discovery();

}  // namespace qk::api

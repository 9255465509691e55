// Interfaces shared between the library's modules; none of them is exported.
#pragma once

#include <pthread.h>
#include <cstdint>

struct qk_token_info;

namespace qk {

// One process-local lock guards the device table, the process registry and
// the semaphore set-up. Changes of the table (discovery, open, close, the
// channel switch of a log-off) and of the registry take it exclusively; an
// exchange takes it shared, so exchanges of several threads only wait for the
// machine-wide semaphore. It is never held by a caller of a device-layer
// function that takes it itself (the lock is not recursive).
pthread_rwlock_t &process_lock();

class ExclusiveGuard {
 public:
  ExclusiveGuard() { pthread_rwlock_wrlock(&process_lock()); }
  ~ExclusiveGuard() { pthread_rwlock_unlock(&process_lock()); }
  ExclusiveGuard(const ExclusiveGuard &) = delete;
  ExclusiveGuard &operator=(const ExclusiveGuard &) = delete;
};

class SharedGuard {
 public:
  SharedGuard() { pthread_rwlock_rdlock(&process_lock()); }
  ~SharedGuard() { pthread_rwlock_unlock(&process_lock()); }
  SharedGuard(const SharedGuard &) = delete;
  SharedGuard &operator=(const SharedGuard &) = delete;
};

// The machine-wide semaphore set (IPC key 210, one semaphore, mode 0666):
// looked up, else created and given the value 1. Returns its identifier or -1.
// Does not take process_lock().
int semaphore_setup();

// The default user PIN of the library settings. Returns false (out untouched)
// when the settings hold none. Loads the settings on first use.
bool settings_default_user_pin(unsigned char out[8]);

// The devices of qk_ListTokens, after the API's set-up (qk210hid/listing.cpp).
int list_devices(struct qk_token_info *list, int max, int *count);

}  // namespace qk

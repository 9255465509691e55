// Interfaces shared between the library's modules; none of them is exported.
#pragma once

#include <cstdint>
#include <span>

#include "protocol.h"

struct qk_token_info;

namespace qk {

// Two locks, always taken in this order:
//  1. the process lock, a read-write lock of this process over the device
//     table, the process registry and the semaphore set-up. Changes of the
//     table (discovery, open, close) and of the registry take it
//     exclusively; operations take it shared;
//  2. the machine-wide semaphore, which one operation holds from its first
//     frame to its last, so that the frames of other threads and processes
//     never fall in between.
// Both are re-entrant per thread: a thread that holds them (an operation
// made of others, or a transaction) takes neither again, so a waiting writer
// can never stand between a thread and a lock it already has.

// What the calling thread holds: depth of the shared process lock, of the
// machine semaphore (with the set it took), and its open transactions.
struct ThreadLocks {
  int shared = 0;
  int machine = 0;
  int machine_set = -1;
  int transactions = 0;
};
ThreadLocks &thread_locks();

// The shared process lock, re-entrant.
void shared_acquire();
void shared_release();

class SharedGuard {
 public:
  SharedGuard() { shared_acquire(); }
  ~SharedGuard() { shared_release(); }
  SharedGuard(const SharedGuard &) = delete;
  SharedGuard &operator=(const SharedGuard &) = delete;
};

// The exclusive process lock, after the table lock that every change of the
// device table takes first. A thread that holds the shared lock (inside an
// operation or a transaction) would wait for itself: it is refused with
// -EDEADLK instead.
class ExclusiveGuard {
 public:
  ExclusiveGuard();
  ~ExclusiveGuard();
  ExclusiveGuard(const ExclusiveGuard &) = delete;
  ExclusiveGuard &operator=(const ExclusiveGuard &) = delete;
  int error() const { return error_; }

 private:
  int error_ = 0;
};

// The programs' discovery: the table lock throughout, so that nothing else
// changes the table; the process lock shared while it scans and probes, so
// that other threads' operations go on; exclusive from make_exclusive() on,
// to add and drop entries. Refused with -EDEADLK like ExclusiveGuard.
class DiscoveryGuard {
 public:
  DiscoveryGuard();
  ~DiscoveryGuard();
  DiscoveryGuard(const DiscoveryGuard &) = delete;
  DiscoveryGuard &operator=(const DiscoveryGuard &) = delete;
  int error() const { return error_; }
  void make_exclusive();

 private:
  int error_ = 0;
  bool exclusive_ = false;
};

// The machine-wide semaphore, re-entrant per thread. machine_acquire()
// returns 0 or a negative errno value (then nothing is held).
int machine_acquire();
void machine_release();

class MachineHold {
 public:
  MachineHold() = default;
  ~MachineHold() {
    if (held_) machine_release();
  }
  MachineHold(const MachineHold &) = delete;
  MachineHold &operator=(const MachineHold &) = delete;
  int acquire() {
    const int rc = machine_acquire();
    held_ = rc == 0;
    return rc;
  }

 private:
  bool held_ = false;
};

// The hold of one operation on a handle: the shared process lock, then the
// machine semaphore. Returns 0; QK_ERR_NOT_OPEN when the entry has no open
// device (nothing waited for); or the semaphore's error. Nothing is held
// after a failure.
int hold_acquire(int handle);
void hold_release();

class OperationHold {
 public:
  explicit OperationHold(int handle) : error_(hold_acquire(handle)) {}
  ~OperationHold() {
    if (error_ == 0) hold_release();
  }
  OperationHold(const OperationHold &) = delete;
  OperationHold &operator=(const OperationHold &) = delete;
  int error() const { return error_; }

 private:
  int error_;
};

// A transaction of the calling thread: an operation hold that lasts from
// transaction_begin to its transaction_end. Nestable. transaction_end
// without a transaction gives -EPERM.
int transaction_begin(int handle);
int transaction_end();

// The machine-wide semaphore set (IPC key 210, one semaphore, mode 0666):
// looked up, else created and given the value 1. Returns its identifier or -1.
// Does not take the process lock.
int semaphore_setup();

// The default user PIN of the library settings. Returns false (out untouched)
// when the settings hold none. Loads the settings on first use.
bool settings_default_user_pin(std::span<uint8_t, kPinSize> out);

// The devices of qk_ListTokens, after the API's set-up (qk210hid/listing.cpp).
int list_devices(struct qk_token_info *list, int max, int *count);

}  // namespace qk

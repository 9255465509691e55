// Interfaces shared between the library's modules; none of them is exported.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "protocol.h"

struct qk_token_info;

namespace qk {

// Locks, always taken in this order:
//  1. the table lock, a mutex that every change of the device table takes
//     first (discovery, open, close, the registry), and that the programs'
//     discovery holds throughout;
//  2. the process lock, a read-write lock of this process over the device
//     table, the process registry and the semaphore set-up. Changes of the
//     table and of the registry take it exclusively; operations take it
//     shared;
//  3. the device lock of the token addressed, which one operation holds from
//     its first frame to its last, so that the frames of other threads and
//     processes never fall in between: the machine-wide semaphore (setting
//     lock_scope = machine, the default), or the token's own semaphore
//     (lock_scope = token), so that operations on different tokens run at the
//     same time.
// The process lock and the device locks are re-entrant per thread: a thread
// that holds them (an operation made of others, or a transaction) takes none
// again, so a waiting writer can never stand between a thread and a lock it
// already has.

// A device lock: the machine-wide semaphore, or a token's semaphore, told by
// its number (see usb_address_number).
inline constexpr int kMachineLock = -1;

// Distinct token locks a thread may hold at once, and runs of nested
// transactions on different locks.
inline constexpr int kMaxTokenLocksHeld = kMaxEntries;
inline constexpr int kMaxTransactionRuns = 64;

// What the calling thread holds: depth of the shared process lock, of the
// machine semaphore (with the set it took), of each token lock, and its open
// transactions, innermost last, as runs of nested ones on one lock.
struct ThreadLocks {
  struct LockDepth {
    int lock;
    int depth;
  };
  struct TransactionRun {
    int lock;
    int count;
  };
  int shared = 0;
  int machine = 0;
  int machine_set = -1;
  LockDepth tokens[kMaxTokenLocksHeld] = {};
  int token_count = 0;
  TransactionRun runs[kMaxTransactionRuns] = {};
  int run_count = 0;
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

// The device lock of the token of entry index in the scope in effect:
// kMachineLock in machine scope, and for an entry whose names are no USB
// address. Reads the entry's names: the caller holds the process lock.
int lock_of(int index);

// Takes and gives back a device lock, re-entrant per thread. lock_take
// returns 0 or a negative errno value (then nothing is held).
int lock_take(int lock);
void lock_give(int lock);

// The machine-wide semaphore and the token semaphores themselves
// (semaphore.cpp, token_locks.cpp), re-entrant per thread.
int machine_acquire();
void machine_release();
int token_acquire(int lock);
void token_release(int lock);

class LockHold {
 public:
  LockHold() = default;
  ~LockHold() {
    if (lock_ != kNone) lock_give(lock_);
  }
  LockHold(const LockHold &) = delete;
  LockHold &operator=(const LockHold &) = delete;
  int acquire(int lock) {
    const int rc = lock_take(lock);
    if (rc == 0) lock_ = lock;
    return rc;
  }

 private:
  static constexpr int kNone = -2;
  int lock_ = kNone;
};

// The hold of one operation on a handle: the shared process lock, then the
// device lock of its token (*lock receives which). Returns 0; QK_ERR_NOT_OPEN
// when the entry has no open device (nothing waited for); or the lock's
// error. Nothing is held after a failure.
int hold_acquire(int handle, int *lock);
void hold_release(int lock);

class OperationHold {
 public:
  explicit OperationHold(int handle) : error_(hold_acquire(handle, &lock_)) {}
  ~OperationHold() {
    if (error_ == 0) hold_release(lock_);
  }
  OperationHold(const OperationHold &) = delete;
  OperationHold &operator=(const OperationHold &) = delete;
  int error() const { return error_; }

 private:
  int lock_ = kMachineLock;
  int error_;
};

// A transaction of the calling thread: an operation hold that lasts from
// transaction_begin to its transaction_end. Nestable. transaction_end
// without a transaction gives -EPERM; more than kMaxTransactionRuns nested
// runs on alternating locks give -ENOSPC.
int transaction_begin(int handle);
int transaction_end();

// The machine-wide semaphore set (IPC key 210, one semaphore, mode 0666):
// looked up, else created and given the value 1. Returns its identifier or -1.
// Does not take the process lock.
int semaphore_setup();

// System V semaphore sets of the library's own besides key 210: the token
// locks, and the programs' login marks and PIN epochs. The set with this key
// and at least `size` semaphores, looked up or (with create) made with mode
// 0666 and every value 0, which is what each of them takes for "free", so
// that no set-up can be left half done. Returns its identifier; -ENOENT when
// it does not exist and create is false; -EINVAL for a set with fewer
// semaphores; another -errno when it cannot be used or made.
int open_semaphore_set(key_t key, int size, bool create);

// USB addresses as Linux hands them out: bus 1..63, device 1..127, numbered
// 0..kUsbAddresses-1; one semaphore per address in those sets, so that no two
// tokens present at once share one.
inline constexpr unsigned kMaxUsbBus = 63;
inline constexpr unsigned kMaxUsbDevice = 127;
inline constexpr int kUsbAddresses = static_cast<int>(kMaxUsbBus * (kMaxUsbDevice + 1));
constexpr int usb_address_number(unsigned bus, unsigned device) {
  return static_cast<int>((bus - 1) * (kMaxUsbDevice + 1) + device);
}

// The default user PIN of the library settings. Returns false (out untouched)
// when the settings hold none. Loads the settings on first use.
bool settings_default_user_pin(std::span<uint8_t, kPinSize> out);

// The devices of qk_ListTokens, after the API's set-up (qk210hid/listing.cpp).
int list_devices(struct qk_token_info *list, int max, int *count);

}  // namespace qk

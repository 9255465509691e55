// The device locks: which lock guards a token in the scope in effect, and
// the token semaphores of lock_scope = token.
//
// One System V set holds a semaphore per USB address. 0 is free: a holder
// waits for zero and adds one in a single atomic semop, with SEM_UNDO, so
// that the kernel gives it back when the holder dies, as with key 210. A new
// set is all free, so there is no set-up that a creator could die in.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include "internal.h"
#include "qk210hid/device_table.h"
#include "qk210hid/monotonic.h"
#include "qk210hid/settings.h"

namespace qk {
namespace {

constexpr key_t kTokenLockKey = 0x716B544B;

// The set, looked up once per process and again after it was removed.
int g_token_set = -1;

int token_set(bool fresh) {
  int set = __atomic_load_n(&g_token_set, __ATOMIC_ACQUIRE);
  if (set >= 0 && !fresh) return set;
  set = open_semaphore_set(kTokenLockKey, kUsbAddresses, true);
  if (set >= 0) __atomic_store_n(&g_token_set, set, __ATOMIC_RELEASE);
  return set;
}

bool set_gone(int err) { return err == EIDRM || err == EINVAL; }

// Waits for the token's semaphore to be free and takes it, bounded by the
// lock_timeout setting on the monotonic clock across signals, as the machine
// semaphore's wait is.
int take(int lock) {
  const long deadline = monotonic_nanos() + settings_lock_timeout() * kNanosPerSecond;
  const auto n = static_cast<unsigned short>(lock);
  struct sembuf ops[2] = {{n, 0, 0}, {n, 1, SEM_UNDO}};
  bool looked_again = false;
  for (;;) {
    const int set = token_set(false);
    if (set < 0) return set;
    const long left = deadline - monotonic_nanos();
    if (left <= 0) return -ETIMEDOUT;
    const timespec wait = to_timespec(left);
    if (semtimedop(set, ops, 2, &wait) == 0) return 0;
    if (errno == EAGAIN) return -ETIMEDOUT;
    if (set_gone(errno) && !looked_again) {
      looked_again = true;  // removed meanwhile: a fresh set
      token_set(true);
      continue;
    }
    if (errno != EINTR) return -errno;
  }
}

void give(int lock) {
  struct sembuf op = {static_cast<unsigned short>(lock), -1, IPC_NOWAIT | SEM_UNDO};
  const int set = token_set(false);
  while (set >= 0 && semop(set, &op, 1) != 0 && errno == EINTR) {
  }
}

ThreadLocks::LockDepth *held(ThreadLocks &t, int lock) {
  for (int i = 0; i < t.token_count; ++i) {
    if (t.tokens[i].lock == lock) return &t.tokens[i];
  }
  return nullptr;
}

}  // namespace

int lock_of(int index) {
  if (!settings_lock_per_token() || !handle_in_table(index)) return kMachineLock;
  unsigned bus = 0, device = 0;
  if (!usb_address(m_qklist[index].device.name, &bus, &device)) return kMachineLock;
  return usb_address_number(bus, device);
}

int token_acquire(int lock) {
  ThreadLocks &t = thread_locks();
  if (ThreadLocks::LockDepth *d = held(t, lock)) {
    ++d->depth;
    return 0;
  }
  if (t.token_count == kMaxTokenLocksHeld) return -ENOSPC;
  if (const int rc = take(lock)) return rc;
  t.tokens[t.token_count++] = {lock, 1};
  return 0;
}

void token_release(int lock) {
  ThreadLocks &t = thread_locks();
  ThreadLocks::LockDepth *d = held(t, lock);
  if (d == nullptr || --d->depth > 0) return;
  give(lock);
  *d = t.tokens[--t.token_count];
}

int lock_take(int lock) { return lock == kMachineLock ? machine_acquire() : token_acquire(lock); }

void lock_give(int lock) {
  if (lock == kMachineLock) {
    machine_release();
  } else {
    token_release(lock);
  }
}

}  // namespace qk

// The machine-wide semaphore set that serialises the operations of every
// process: its set-up, and taking and giving back semaphore 0.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "protocol.h"
#include "qk210hid/monotonic.h"
#include "qk210hid/settings.h"

namespace qk {
namespace {

constexpr int kSemaphorePerms = 0666;

// The library's own operation records; the exported lock and unlock carry
// the same values for callers, but what they resolve to is never used here.
constexpr struct sembuf kTake = {0, -1, SEM_UNDO};
constexpr struct sembuf kGive = {0, 1, IPC_NOWAIT | SEM_UNDO};

// Creator that dies between semget(IPC_CREAT) and SETVAL leaves a set at 0
// that nobody ever operated on, and every exchange on the machine would wait
// for ever. A set found with value 0 and sem_otime 0 is given that creator up
// to ~2 s (20 steps of 100 ms) to finish; if by then the value is still 0 and
// still no semop has happened, we finish the initialisation ourselves. A set
// that has ever been operated on (sem_otime != 0) is held, not stillborn.
constexpr int kStillbornChecks = 20;
constexpr unsigned kStillbornStepMicros = 100000;

union semun_arg {
  int val;
  struct semid_ds *buf;
};

bool looks_stillborn(int set) {
  struct semid_ds ds {};
  semun_arg arg{};
  arg.buf = &ds;
  if (semctl(set, 0, IPC_STAT, arg) != 0) return false;
  return ds.sem_otime == 0 && semctl(set, 0, GETVAL) == 0;
}

void set_free(int set) {
  semun_arg arg{};
  arg.val = 1;
  semctl(set, 0, SETVAL, arg);
}

void recover_stillborn(int set) {
  for (int i = 0; i < kStillbornChecks; ++i) {
    if (!looks_stillborn(set)) return;
    usleep(kStillbornStepMicros);
  }
  if (looks_stillborn(set)) set_free(set);
}

int semop_retrying(int set, struct sembuf op) {
  while (semop(set, &op, 1) != 0) {
    if (errno != EINTR) return -errno;
  }
  return 0;
}

// Anybody may take the semaphore without SEM_UNDO, or stop its holder: the
// wait is bounded by the lock_timeout setting on the monotonic clock, also
// across signals, and then gives -ETIMEDOUT. A set this user may not use
// gives -EACCES.
int take_bounded(int set) {
  const long deadline = monotonic_nanos() + settings_lock_timeout() * kNanosPerSecond;
  struct sembuf op = kTake;
  for (;;) {
    const long left = deadline - monotonic_nanos();
    if (left <= 0) return -ETIMEDOUT;
    const timespec wait = to_timespec(left);
    if (semtimedop(set, &op, 1, &wait) == 0) return 0;
    if (errno == EAGAIN) return -ETIMEDOUT;
    if (errno != EINTR) return -errno;
  }
}

// Looks the set up (creating it when missing, so that no exchange ever runs
// unlocked) and takes semaphore 0. Returns the set or a negative errno.
int take_semaphore() {
  int set = semget(kSemaphoreKey, 1, 0);
  if (set < 0) set = semaphore_setup();
  if (set < 0) return errno != 0 ? -errno : -EIO;
  const int rc = take_bounded(set);
  return rc == 0 ? set : rc;
}

}  // namespace

int machine_acquire() {
  ThreadLocks &t = thread_locks();
  if (t.machine == 0) {
    const int set = take_semaphore();
    if (set < 0) return set;
    t.machine_set = set;
  }
  ++t.machine;
  return 0;
}

void machine_release() {
  ThreadLocks &t = thread_locks();
  if (--t.machine == 0) semop_retrying(t.machine_set, kGive);
}

int semaphore_setup() {
  int set = semget(kSemaphoreKey, 1, 0);
  if (set >= 0) {
    recover_stillborn(set);
    return set;
  }
  set = semget(kSemaphoreKey, 1, IPC_CREAT | IPC_EXCL | kSemaphorePerms);
  if (set >= 0) {
    set_free(set);
    return set;
  }
  if (errno == EEXIST) {
    // Another process created it between our look-up and creation; it sets
    // the value.
    set = semget(kSemaphoreKey, 1, 0);
    if (set >= 0) recover_stillborn(set);
  }
  return set;
}

}  // namespace qk

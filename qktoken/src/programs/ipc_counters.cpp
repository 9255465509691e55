/*
 * Reads, sets and increments single System V semaphores as plain counters, folding each failure
 * into a negative errno value, so that a result of 0 or more means success.
 */
#include "programs/ipc_counters.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace qk::programs {
namespace {

union semun_arg {
  int val;
  struct semid_ds *buf;
};

}  // namespace

int counter_value(int set, int i) {
  const int v = semctl(set, i, GETVAL);
  return v >= 0 ? v : -errno;
}

int set_counter(int set, int i, int value) {
  semun_arg arg{};
  arg.val = value;
  return semctl(set, i, SETVAL, arg) == 0 ? 0 : -errno;
}

int bump_counter(int set, int i) {
  struct sembuf up = {static_cast<unsigned short>(i), 1, IPC_NOWAIT};
  if (semop(set, &up, 1) != 0) {
    // ERANGE means the semaphore is at its maximum, so it wraps to 0.
    if (errno != ERANGE) return -errno;
    if (const int rc = set_counter(set, i, 0)) return rc;
  }
  return counter_value(set, i);
}

}  // namespace qk::programs

#include "programs/ipc_counters.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace qk::programs {
namespace {

constexpr int kMode = 0666;  // every user's programs set and clear them, like the lock's set

union semun_arg {
  int val;
  struct semid_ds *buf;
};

int checked_size(int set, int size) {
  struct semid_ds ds {};
  semun_arg arg{};
  arg.buf = &ds;
  if (semctl(set, 0, IPC_STAT, arg) != 0) return -errno;
  return ds.sem_nsems >= static_cast<unsigned long>(size) ? set : -EINVAL;
}

}  // namespace

int counter_set(key_t key, int size, bool create) {
  int set = semget(key, 0, 0);
  if (set >= 0) return checked_size(set, size);
  if (errno != ENOENT || !create) return -errno;
  // Linux makes every value 0: a new set holds no count, so it needs no
  // set-up that a creator could die in the middle of.
  set = semget(key, size, IPC_CREAT | IPC_EXCL | kMode);
  if (set >= 0) return set;
  if (errno != EEXIST) return -errno;
  set = semget(key, 0, 0);  // made by another process meanwhile
  return set >= 0 ? checked_size(set, size) : -errno;
}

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
    if (errno != ERANGE) return -errno;
    if (const int rc = set_counter(set, i, 0)) return rc;
  }
  return counter_value(set, i);
}

}  // namespace qk::programs

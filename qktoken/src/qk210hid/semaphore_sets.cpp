// Semaphore sets whose values start at 0 and mean "free" or "none": no
// creator has anything left to set up.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "internal.h"

namespace qk {
namespace {

constexpr int kMode = 0666;  // every user's programs use them, like key 210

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

int open_semaphore_set(key_t key, int size, bool create) {
  int set = semget(key, 0, 0);
  if (set >= 0) return checked_size(set, size);
  if (errno != ENOENT || !create) return -errno;
  // Linux makes every value 0.
  set = semget(key, size, IPC_CREAT | IPC_EXCL | kMode);
  if (set >= 0) return set;
  if (errno != EEXIST) return -errno;
  set = semget(key, 0, 0);  // made by another process meanwhile
  return set >= 0 ? checked_size(set, size) : -errno;
}

}  // namespace qk

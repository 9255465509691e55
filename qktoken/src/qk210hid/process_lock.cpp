// The process lock and what each thread holds of the library's locks.
#include <errno.h>
#include <pthread.h>

#include "internal.h"
#include "qk210hid/device_table.h"

namespace qk {
namespace {

// Writers first: discovery, open and close must not starve behind a stream
// of operations.
pthread_rwlock_t g_process_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// Taken before the process lock by everything that changes the device table,
// and held by the programs' discovery from its scan to its last change, so
// that its probes can run under the shared process lock.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;

thread_local ThreadLocks t_locks;

// fork() never waits for the library (no prepare handler): a child made
// while other threads held the lock, or while the forking thread itself held
// it, starts with a fresh lock and holds nothing. The semaphore stays with
// the parent (the kernel's SEM_UNDO adjustments are not inherited). The
// parent's open tokens are not the child's: they are dropped without a
// frame, so the child's discovery cannot log the parent off.
void after_fork_in_child() {
  pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  g_process_lock = fresh;
  pthread_mutex_t fresh_table = PTHREAD_MUTEX_INITIALIZER;
  g_table_lock = fresh_table;
  t_locks = ThreadLocks{};
  drop_inherited_entries();
}

struct ForkHandler {
  ForkHandler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }
};
const ForkHandler g_fork_handler;

}  // namespace

ThreadLocks &thread_locks() { return t_locks; }

void shared_acquire() {
  if (t_locks.shared++ == 0) pthread_rwlock_rdlock(&g_process_lock);
}

void shared_release() {
  if (--t_locks.shared == 0) pthread_rwlock_unlock(&g_process_lock);
}

ExclusiveGuard::ExclusiveGuard() {
  if (t_locks.shared > 0) {
    error_ = -EDEADLK;
    return;
  }
  pthread_mutex_lock(&g_table_lock);
  pthread_rwlock_wrlock(&g_process_lock);
}

ExclusiveGuard::~ExclusiveGuard() {
  if (error_ != 0) return;
  pthread_rwlock_unlock(&g_process_lock);
  pthread_mutex_unlock(&g_table_lock);
}

DiscoveryGuard::DiscoveryGuard() {
  if (t_locks.shared > 0) {
    error_ = -EDEADLK;
    return;
  }
  pthread_mutex_lock(&g_table_lock);
  shared_acquire();
}

void DiscoveryGuard::make_exclusive() {
  if (error_ != 0 || exclusive_) return;
  shared_release();
  pthread_rwlock_wrlock(&g_process_lock);
  exclusive_ = true;
}

DiscoveryGuard::~DiscoveryGuard() {
  if (error_ != 0) return;
  if (exclusive_) {
    pthread_rwlock_unlock(&g_process_lock);
  } else {
    shared_release();
  }
  pthread_mutex_unlock(&g_table_lock);
}

}  // namespace qk

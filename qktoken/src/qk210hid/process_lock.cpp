#include <pthread.h>

#include "internal.h"

namespace qk {
namespace {

// Writers first: discovery, open and close (and fork) must not starve behind
// a stream of exchanges.
pthread_rwlock_t g_process_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// A child made by fork() has only the forking thread. Holding the lock across
// fork() means the child never inherits it held by a thread that does not
// exist there (which would block the child for good) nor a table in the middle
// of a change; the child then starts with a fresh lock.
void before_fork() { pthread_rwlock_wrlock(&g_process_lock); }
void after_fork_in_parent() { pthread_rwlock_unlock(&g_process_lock); }
void after_fork_in_child() {
  pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  g_process_lock = fresh;
}

struct ForkHandlers {
  ForkHandlers() { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }
};
const ForkHandlers g_fork_handlers;

}  // namespace

pthread_rwlock_t &process_lock() { return g_process_lock; }

}  // namespace qk

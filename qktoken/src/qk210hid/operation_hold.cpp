// The hold of one operation, and the transactions that make several
// operations of a thread one.
#include <errno.h>
#include <pthread.h>

#include "internal.h"
#include "qk210hid/device_table.h"
#include "qktoken.h"

namespace qk {
namespace {

bool entry_open(int handle) {
  return handle_in_table(handle) && m_qklist[handle].hDevice != nullptr;
}

// A thread that ended inside a transaction would keep the process lock for
// ever and the machine-wide semaphore for as long as its process lives: its
// transactions end with it.
pthread_key_t g_transaction_key;
pthread_once_t g_transaction_key_once = PTHREAD_ONCE_INIT;

void end_transactions_of_exiting_thread(void *) {
  while (thread_locks().transactions > 0) transaction_end();
}

void make_transaction_key() {
  pthread_key_create(&g_transaction_key, end_transactions_of_exiting_thread);
}

// Records a transaction on lock: nested ones on the same lock in a row share
// one run, so that nesting on one token (or in machine scope) has no bound.
bool push_run(ThreadLocks &t, int lock) {
  if (t.run_count > 0 && t.runs[t.run_count - 1].lock == lock) {
    ++t.runs[t.run_count - 1].count;
    return true;
  }
  if (t.run_count == kMaxTransactionRuns) return false;
  t.runs[t.run_count++] = {lock, 1};
  return true;
}

int pop_run(ThreadLocks &t) {
  ThreadLocks::TransactionRun &run = t.runs[t.run_count - 1];
  const int lock = run.lock;
  if (--run.count == 0) --t.run_count;
  return lock;
}

}  // namespace

int hold_acquire(int handle, int *lock) {
  shared_acquire();
  if (!entry_open(handle)) {
    shared_release();
    return QK_ERR_NOT_OPEN;
  }
  *lock = lock_of(handle);
  const int rc = lock_take(*lock);
  if (rc != 0) shared_release();
  return rc;
}

void hold_release(int lock) {
  lock_give(lock);
  shared_release();
}

int transaction_begin(int handle) {
  pthread_once(&g_transaction_key_once, make_transaction_key);
  int lock = kMachineLock;
  if (const int rc = hold_acquire(handle, &lock)) return rc;
  ThreadLocks &t = thread_locks();
  if (!push_run(t, lock)) {
    hold_release(lock);
    return -ENOSPC;
  }
  // Any non-null value makes the destructor run at thread exit.
  if (t.transactions++ == 0) pthread_setspecific(g_transaction_key, &g_transaction_key);
  return QK_OK;
}

int transaction_end() {
  ThreadLocks &t = thread_locks();
  if (t.transactions == 0) return -EPERM;
  if (--t.transactions == 0) pthread_setspecific(g_transaction_key, nullptr);
  hold_release(pop_run(t));
  return QK_OK;
}

}  // namespace qk

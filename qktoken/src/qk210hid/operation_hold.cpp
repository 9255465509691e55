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
  ThreadLocks &t = thread_locks();
  for (; t.transactions > 0; --t.transactions) hold_release();
}

void make_transaction_key() {
  pthread_key_create(&g_transaction_key, end_transactions_of_exiting_thread);
}

}  // namespace

int hold_acquire(int handle) {
  shared_acquire();
  if (!entry_open(handle)) {
    shared_release();
    return QK_ERR_NOT_OPEN;
  }
  const int rc = machine_acquire();
  if (rc != 0) shared_release();
  return rc;
}

void hold_release() {
  machine_release();
  shared_release();
}

int transaction_begin(int handle) {
  pthread_once(&g_transaction_key_once, make_transaction_key);
  if (const int rc = hold_acquire(handle)) return rc;
  // Any non-null value makes the destructor run at thread exit.
  if (thread_locks().transactions++ == 0) pthread_setspecific(g_transaction_key, &g_transaction_key);
  return QK_OK;
}

int transaction_end() {
  ThreadLocks &t = thread_locks();
  if (t.transactions == 0) return -EPERM;
  if (--t.transactions == 0) pthread_setspecific(g_transaction_key, nullptr);
  hold_release();
  return QK_OK;
}

}  // namespace qk

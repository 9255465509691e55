#include <pthread.h>

#include "internal.h"

namespace qk {
namespace {
pthread_rwlock_t g_process_lock = PTHREAD_RWLOCK_INITIALIZER;
}  // namespace

pthread_rwlock_t &process_lock() { return g_process_lock; }

}  // namespace qk

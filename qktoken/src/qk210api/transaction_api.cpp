// Transactions: several operations of one thread made one, with no frame of
// any other thread or process in between.

#include "internal.h"
#include "qk210api/registry.h"
#include "qktoken.h"

extern "C" {

QK_EXPORT int qk_BeginTransaction(int handle) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  return qk::transaction_begin(handle);
}

QK_EXPORT int qk_EndTransaction(int handle) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  return qk::transaction_end();
}

}  // extern "C"

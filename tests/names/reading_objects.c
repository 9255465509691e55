/*
 * A program that reads the library's exported objects as declared in its
 * header. Built as a position-independent executable it reads them through
 * copy relocations, so it sees what the library writes to them only if the
 * library writes them where the names resolve. Checks, around discovery,
 * opening and closing, that they hold current values.
 *
 *   names_reading PID
 *
 * Exit status 0, or the number of the check that failed.
 */
#include <stdio.h>
#include <sys/sem.h>
#include <unistd.h>

#include "qktoken.h"

static int fail(int step, const char *what) {
  fprintf(stderr, "names_reading: %s\n", what);
  return step;
}

int main(int argc, char **argv) {
  if (argc != 2) return fail(2, "usage");
  const char *pid = argv[1];
  if (bInit != 0 || semid != -1) return fail(10, "bInit 0 and semid -1 at load");
  if (MAX_THREAD != QK_MAX_PROCESSES) return fail(11, "MAX_THREAD");
  if (QK_VendorID != QK_TEST_VENDOR_ID || QK_ProductID != QK_TEST_PRODUCT_ID) return fail(12, "USB identifiers");
  if (lock.sem_num != 0 || lock.sem_op != -1 || lock.sem_flg != SEM_UNDO) return fail(13, "lock");
  if (unlock.sem_num != 0 || unlock.sem_op != 1 || unlock.sem_flg != (IPC_NOWAIT | SEM_UNDO)) {
    return fail(14, "unlock");
  }
  int count = 0, handle = -1;
  if (qk_FindToken(pid, &count) != QK_OK || count != 1) return fail(20, "qk_FindToken");
  if (bInit != 1) return fail(21, "bInit 1 after the first discovery");
  if (semid < 0 || semid != semget(210, 1, 0)) return fail(22, "semid names the set with key 210");
  if (qk_OpenToken(&handle, pid, 1) != QK_OK) return fail(30, "qk_OpenToken");
  if (g_dwThreadId[handle * MAX_THREAD] != (uint32_t)getpid()) return fail(31, "the caller registered");
  if (qk_CloseToken(handle) != QK_OK) return fail(40, "qk_CloseToken");
  if (g_dwThreadId[handle * MAX_THREAD] != 0) return fail(41, "the caller's entry freed");
  return 0;
}

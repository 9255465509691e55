/*
 * A program that defines, for its own use, objects named like the ones the
 * library exports, with other types and values, and knows nothing of the
 * library's header. It finds the token, logs in and writes and reads the
 * whole data area a few times, checking every read; then it checks that the
 * library wrote none of its objects.
 *
 *   names_clashing PID USER_PIN ROUNDS TAG
 *
 * Exit status 0, or the number of the step that failed.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int unlock = 7;
double semid = 2.5;
char bInit = 'b';
short g_dwThreadId[3] = {1, 2, 3};
const char MAX_THREAD[] = "three";
long QK_VendorID = 1;
char QK_ProductID = 'x';

int qk_FindToken(const char *pid, int *count);
int qk_OpenToken(int *handle, const char *pid, int index);
int qk_Verify(int handle, unsigned int kind, const char *pin);
int qk_Write(int handle, unsigned short offset, int length, const unsigned char *data);
int qk_Read(int handle, unsigned short offset, int length, unsigned char *buffer);
int qk_CloseToken(int handle);

enum { kArea = 6144 };

static int fail(int step, const char *what, int rc) {
  fprintf(stderr, "names_clashing: %s: %d\n", what, rc);
  return step;
}

/* The bytes written in a round: the tag and round in the first two, the
 * rest following from them, so that a read names the write it must equal. */
static void fill(unsigned char *out, int tag, int round) {
  unsigned x = (unsigned)(tag * 977 + round * 131 + 1);
  out[0] = (unsigned char)tag;
  out[1] = (unsigned char)round;
  for (int i = 2; i < kArea; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (unsigned char)(x >> 16);
  }
}

static int untouched(void) {
  static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  return memcmp(&lock, &fresh, sizeof lock) == 0 && unlock == 7 && semid == 2.5 && bInit == 'b' &&
         g_dwThreadId[0] == 1 && g_dwThreadId[1] == 2 && g_dwThreadId[2] == 3 &&
         strcmp(MAX_THREAD, "three") == 0 && QK_VendorID == 1 && QK_ProductID == 'x';
}

int main(int argc, char **argv) {
  if (argc != 5) return fail(2, "usage", argc);
  const char *pid = argv[1], *pin = argv[2];
  const int rounds = atoi(argv[3]), tag = atoi(argv[4]);
  static unsigned char written[kArea], read[kArea], expected[kArea];
  int count = 0, handle = -1;
  int rc = qk_FindToken(pid, &count);
  if (rc != 0 || count != 1) return fail(10, "qk_FindToken", rc != 0 ? rc : count);
  rc = qk_OpenToken(&handle, pid, 1);
  if (rc != 0) return fail(11, "qk_OpenToken", rc);
  rc = qk_Verify(handle, 0, pin);
  if (rc != 0) return fail(12, "qk_Verify", rc);
  for (int round = 0; round < rounds; ++round) {
    fill(written, tag, round);
    rc = qk_Write(handle, 0, kArea, written);
    if (rc != 0) return fail(13, "qk_Write", rc);
    rc = qk_Read(handle, 0, kArea, read);
    if (rc != 0) return fail(14, "qk_Read", rc);
    fill(expected, read[0], read[1]);
    if (memcmp(read, expected, kArea) != 0) return fail(15, "a read that is not one whole write", round);
  }
  if (!untouched()) return fail(16, "the library wrote one of this program's objects", 0);
  return 0;
}

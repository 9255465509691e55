// The harnesses' fake semaphore sets and settings, and the fake bus put in.
#include "fake_system.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "qktoken.h"

namespace qkfuzz {

// Written to the settings file as lower-case hex, while the PIN below is written as upper-case
// hex, so the library must accept both.
const unsigned char kTransportKey[16] = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x48, 0xD6, 0x1B,
                                         0x7F, 0x20, 0xC4, 0x69, 0x0D, 0xB3, 0x85, 0xEA};
const unsigned char kDefaultUserPin[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

namespace {

constexpr int kSetId = 4242;          // identifier of the one fake semaphore set
constexpr key_t kSemaphoreKey = 210;

// value is 1 when the semaphore is free and 0 when it is held; otime stays 0 until the first
// successful semop.
struct Semaphore {
  bool exists = false;
  int value = 0;
  time_t otime = 0;
};

Semaphore g_sem;

// The library's other sets (the programs' login marks and PIN epochs): every
// value starts at 0, as Linux makes them. Identifiers follow kSetId.
struct CounterSet {
  key_t key = 0;
  std::vector<int> values;
};
// Sets are only appended or all cleared together, so a position, and the identifier made from it,
// stays valid for the whole input.
std::vector<CounterSet> g_counter_sets;

// Identifier 4243 is position 0. 4242, the set of key 210, gives -1 and so nullptr, which is how
// the wrappers below tell the two kinds apart.
CounterSet *counter_set(int id) {
  const int i = id - kSetId - 1;
  return i >= 0 && i < static_cast<int>(g_counter_sets.size()) ? &g_counter_sets[static_cast<std::size_t>(i)]
                                                                : nullptr;
}

int counter_semget(key_t key, int nsems, int flags) {
  for (std::size_t i = 0; i < g_counter_sets.size(); ++i) {
    if (g_counter_sets[i].key != key) continue;
    if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    return kSetId + 1 + static_cast<int>(i);
  }
  if (!(flags & IPC_CREAT)) {
    errno = ENOENT;
    return -1;
  }
  if (nsems <= 0) {
    errno = EINVAL;
    return -1;
  }
  g_counter_sets.push_back({key, std::vector<int>(static_cast<std::size_t>(nsems), 0)});
  // The size already counts the new set, so the first one gets 4243, the same identifier the loop
  // above returns for position 0.
  return kSetId + static_cast<int>(g_counter_sets.size());
}

int *counter(int id, int num) {
  CounterSet *set = counter_set(id);
  if (set == nullptr || num < 0 || num >= static_cast<int>(set->values.size())) return nullptr;
  return &set->values[static_cast<std::size_t>(num)];
}

// Per thread, so that a pause in another thread is not taken for one inside the input.
thread_local bool t_in_input = false;

// Whether the semaphore is held now: the fake bus asks at every transfer.
bool semaphore_held() { return g_sem.exists && g_sem.value == 0; }

}  // namespace

// The flag is not a count: a nested InInput would clear it on leaving while the outer one is still
// alive.
InInput::InInput() { t_in_input = true; }
InInput::~InInput() { t_in_input = false; }
bool InInput::active() { return t_in_input; }

// abort() ends the process, so nothing after a call of fail() runs; the semaphore functions below
// rely on that where no return follows.
void fail(const char *what, const char *after) {
  fprintf(stderr, "qkfuzz: %s (%s)\n", what, after);
  abort();
}

// Handles are checked before the bus gets its new layout, while one left by the previous input can
// still be seen. g_sem is not cleared: the semaphore of key 210 and its value carry over to the
// next input.
void reset(const std::vector<DeviceSpec> &layout, Token *token) {
  check_no_open_handles("reset");
  g_counter_sets.clear();  // each input starts without marks or epochs
  qkfake::reset(layout, token);
}

// Returns 0 as well when no set has this key. counter_semget() never makes two sets for one key.
int nonzero_counters(key_t key) {
  int n = 0;
  for (const CounterSet &set : g_counter_sets) {
    if (set.key != key) continue;
    for (int v : set.values) n += v != 0 ? 1 : 0;
  }
  return n;
}

void check_quiescent(const char *after) {
  // A semaphore that was never created passes. One that was created but still has its initial 0
  // counts as held and fails.
  if (g_sem.exists && g_sem.value != 1) fail("semaphore not free after the call", after);
  if (qkfake::interface_claimed()) fail("interface 0 still claimed after the call", after);
}

void check_no_open_handles(const char *after) {
  if (qkfake::handle_open()) fail("device handle left open", after);
}

// The file must exist until qk_GetSettingsStatus() has returned; it is then removed, though
// QKTOKEN_CONF keeps naming it.
void configure_library() {
  char path[] = "/tmp/qkfuzz-settings-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) fail("cannot create the settings file", "configure_library");
  char text[128];
  // n is the running length and the place of the next write. The whole text takes 26 + 32 + 20 +
  // 16 + 1 = 95 characters, which fits in 128.
  int n = snprintf(text, sizeof text, "# fuzzing\ntransport_key = ");
  for (unsigned char b : kTransportKey) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02x", b);
  n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "\ndefault_user_pin = ");
  for (unsigned char b : kDefaultUserPin) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X", b);
  n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "\n");
  if (write(fd, text, static_cast<size_t>(n)) != n) fail("cannot write the settings file", path);
  close(fd);
  setenv("QKTOKEN_CONF", path, 1);
  unsigned int present = 0;
  const int status = qk_GetSettingsStatus(nullptr, &present);
  unlink(path);
  // present must equal exactly these two bits: a missing setting fails, and so does an additional
  // one.
  if (status != QK_SETTINGS_LOADED || present != (QK_SETTING_TRANSPORT_KEY | QK_SETTING_DEFAULT_USER_PIN)) {
    fail("the library did not accept the settings file", "configure_library");
  }
}

}  // namespace qkfuzz

using qkfuzz::fail;
using qkfuzz::g_sem;

// Both harnesses run against a library configured by configure_library(),
// with the fake bus in place of libusb; its misuses fail the input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  // Installed first, so that the fake bus is in place when configure_library() makes the first
  // library call here.
  if (qkfake::install({qkfuzz::semaphore_held, qkfuzz::fail}) != 0) fail("the fake bus was refused", "install");
  qkfuzz::configure_library();
  return 0;
}

extern "C" {

// ---------------------------------------------------------------------------
// System V semaphore sets (key 210 with one semaphore, and the counter sets)
// and pauses
// ---------------------------------------------------------------------------

union qkfuzz_semun {
  // val serves SETVAL and buf serves IPC_STAT. On Linux the calling program has to define this
  // union itself.
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// The linker's --wrap option sends calls of semget here, and likewise for the other __wrap_
// functions.
int __wrap_semget(key_t key, int nsems, int flags) {
  if (key != qkfuzz::kSemaphoreKey) return qkfuzz::counter_semget(key, nsems, flags);
  (void)nsems;
  if (g_sem.exists) {
    if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    return qkfuzz::kSetId;
  }
  if (!(flags & IPC_CREAT)) {
    errno = ENOENT;
    return -1;
  }
  g_sem.exists = true;
  // The new semaphore therefore counts as held: the library has to raise it to 1, by SETVAL or
  // semop, before the next check_quiescent().
  g_sem.value = 0;  // as Linux creates it
  g_sem.otime = 0;
  return qkfuzz::kSetId;
}

static int apply(const struct sembuf *ops, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ops[i].sem_num != 0) fail("semop on a semaphore other than 0", "semop");
    // Taking the free semaphore gives 1 - 1 = 0. Taking it again gives -1, which is EAGAIN with
    // IPC_NOWAIT and otherwise ends the run. Giving back a free one gives 2 and fails too.
    const int next = g_sem.value + ops[i].sem_op;
    if (next < 0) {
      // Nobody else can give it back in this single-threaded process.
      if (ops[i].sem_flg & IPC_NOWAIT) {
        errno = EAGAIN;
        return -1;
      }
      fail("semop would wait for ever: the semaphore is already held", "semop");
    }
    if (next > 1) fail("semaphore given back without being held", "semop");
    g_sem.value = next;
    // Any non-zero time will do: IPC_STAT reports it as sem_otime, which shows a caller that a
    // semop has taken place since creation.
    g_sem.otime = 1;
  }
  return 0;
}

// The counters only ever move by one, without waiting.
static int apply_to_counters(int id, const struct sembuf *ops, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int *value = qkfuzz::counter(id, ops[i].sem_num);
    if (value == nullptr) {
      errno = EINVAL;
      return -1;
    }
    // An operation without IPC_NOWAIT fails the input even if it could go through at once, and
    // going below 0 fails it instead of returning EAGAIN.
    if (!(ops[i].sem_flg & IPC_NOWAIT) || *value + ops[i].sem_op < 0) {
      fail("a counter semaphore that would wait", "semop");
    }
    *value += ops[i].sem_op;
  }
  return 0;
}

int __wrap_semop(int id, struct sembuf *ops, size_t n) {
  if (qkfuzz::counter_set(id) != nullptr) return apply_to_counters(id, ops, n);
  if (id != qkfuzz::kSetId || !g_sem.exists) {
    errno = EINVAL;
    return -1;
  }
  return apply(ops, n);
}

// The timeout can be ignored because no operation here ever waits: it succeeds, returns an error
// or aborts.
int __wrap_semtimedop(int id, struct sembuf *ops, size_t n, const struct timespec *timeout) {
  (void)timeout;
  return __wrap_semop(id, ops, n);
}

// GETVAL, SETVAL and IPC_STAT of a counter set.
static int counter_semctl(int id, int num, int cmd, qkfuzz_semun arg) {
  qkfuzz::CounterSet *set = qkfuzz::counter_set(id);
  // Handled before num is looked up, since IPC_STAT concerns the whole set and ignores num.
  if (cmd == IPC_STAT) {
    *arg.buf = semid_ds{};
    arg.buf->sem_nsems = set->values.size();
    arg.buf->sem_perm.mode = 0666;
    return 0;
  }
  int *value = qkfuzz::counter(id, num);
  if (value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (cmd == GETVAL) return *value;
  if (cmd == SETVAL) {
    *value = arg.val;
    return 0;
  }
  // Any other command on an existing counter, IPC_RMID included, ends the run here.
  fail("an unexpected semctl on a counter set", "semctl");
}

int __wrap_semctl(int id, int num, int cmd, ...) {
  if (qkfuzz::counter_set(id) != nullptr) {
    va_list ap;
    va_start(ap, cmd);
    // The fourth argument is read only for the commands that pass one; reading an absent argument
    // is undefined behaviour.
    const qkfuzz_semun arg = (cmd == SETVAL || cmd == IPC_STAT) ? va_arg(ap, qkfuzz_semun) : qkfuzz_semun{};
    va_end(ap);
    return counter_semctl(id, num, cmd, arg);
  }
  if (id != qkfuzz::kSetId || !g_sem.exists || num != 0) {
    errno = EINVAL;
    return -1;
  }
  va_list ap;
  va_start(ap, cmd);
  int rc = 0;
  switch (cmd) {
    case SETVAL: {
      const qkfuzz_semun arg = va_arg(ap, qkfuzz_semun);
      if (arg.val < 0 || arg.val > 1) fail("SETVAL outside 0..1", "semctl");
      // otime is left alone, so a semaphore set to 1 this way still shows sem_otime 0 until its
      // first semop.
      g_sem.value = arg.val;
      break;
    }
    case GETVAL:
      rc = g_sem.value;
      break;
    case IPC_STAT: {
      const qkfuzz_semun arg = va_arg(ap, qkfuzz_semun);
      *arg.buf = semid_ds{};
      arg.buf->sem_otime = g_sem.otime;
      arg.buf->sem_nsems = 1;
      arg.buf->sem_perm.mode = 0666;
      break;
    }
    case IPC_RMID:
      fail("the library removed the semaphore set", "semctl");
    // Other commands report success and change nothing.
    default:
      break;
  }
  va_end(ap);
  return rc;
}

// The semaphore set-up's pauses inside a fuzz input are skipped; the
// fuzzer's own threads keep their real pauses.
int __real_usleep(useconds_t micros);

// Returning 0 tells the caller that the full pause has passed.
int __wrap_usleep(useconds_t micros) {
  return qkfuzz::InInput::active() ? 0 : __real_usleep(micros);
}

}  // extern "C"

// Per-process registry of the processes registered on each handle, and the
// one-time set-up of the machine-wide semaphore.
//
// Row h holds the identifiers of the processes that opened handle h; 0 marks
// a free entry. A child made by fork inherits its parent's rows without its
// own identifier, so it must open the token itself. The registry and the
// set-up state are the library's own; the exported g_dwThreadId, bInit and
// semid only mirror them (exported_mirror.h).

#include "qk210api/registry.h"

#include <unistd.h>

#include <cstddef>

#include "internal.h"
#include "qk210api/exported_mirror.h"
#include "qktoken.h"

// Exported through their declarations in qktoken.h, with hidden aliases for
// the mirror's size check.
extern "C" {
uint32_t g_dwThreadId[QK_MAX_TOKENS * QK_MAX_PROCESSES] = {};
const int MAX_THREAD = QK_MAX_PROCESSES;
int bInit = 0;
int semid = -1;
extern uint32_t qk_own_g_dwThreadId[QK_MAX_TOKENS * QK_MAX_PROCESSES] __attribute__((alias("g_dwThreadId"), visibility("hidden")));
extern int qk_own_bInit __attribute__((alias("bInit"), visibility("hidden")));
extern int qk_own_semid __attribute__((alias("semid"), visibility("hidden")));
}

namespace {

constexpr int kFree = 0;
constexpr int kNotFound = -1;
constexpr std::size_t kEntries = QK_MAX_TOKENS * QK_MAX_PROCESSES;

uint32_t g_registry[kEntries];
bool g_semaphore_ready = false;

bool valid_row(int handle) { return static_cast<unsigned>(handle) < QK_MAX_TOKENS; }

std::size_t row_start(int handle) { return static_cast<std::size_t>(handle) * QK_MAX_PROCESSES; }
const uint32_t *row(int handle) { return g_registry + row_start(handle); }

void set_entry(int handle, int slot, uint32_t value) {
  const std::size_t index = row_start(handle) + static_cast<std::size_t>(slot);
  g_registry[index] = value;
  qk::api::mirror_registry_entry(index, value);
}

// The functions below expect the process lock to be held and a valid row.
int find_entry(int handle, uint32_t value) {
  const uint32_t *entries = row(handle);
  for (int i = 0; i < QK_MAX_PROCESSES; ++i) {
    if (entries[i] == value) return i;
  }
  return kNotFound;
}

int add_entry(int handle, uint32_t pid) {
  if (find_entry(handle, pid) != kNotFound) return QK_OK;
  const int slot = find_entry(handle, kFree);
  if (slot == kNotFound) return QK_ERR_TOO_MANY_PROCESSES;
  set_entry(handle, slot, pid);
  return QK_OK;
}

void remove_entry(int handle, uint32_t pid) {
  const int slot = find_entry(handle, pid);
  if (slot != kNotFound) set_entry(handle, slot, kFree);
}

bool row_empty(int handle) {
  const uint32_t *entries = row(handle);
  for (int i = 0; i < QK_MAX_PROCESSES; ++i) {
    if (entries[i] != kFree) return false;
  }
  return true;
}

uint32_t caller() { return static_cast<uint32_t>(getpid()); }

}  // namespace

extern "C" {

// The row is indexed by the handle, so handles outside 0..31 are refused
// rather than reaching memory beyond the table.
QK_EXPORT int CheckThread(int handle, uint32_t pid) {
  if (!valid_row(handle)) return kNotFound;
  qk::SharedGuard guard;
  return find_entry(handle, pid);
}

QK_EXPORT int AddThread(int handle, uint32_t pid) {
  if (!valid_row(handle)) return QK_ERR_NOT_OPEN;
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  return add_entry(handle, pid);
}

QK_EXPORT void RemoveThread(int handle, uint32_t pid) {
  if (!valid_row(handle)) return;
  qk::ExclusiveGuard guard;
  if (guard.error() == 0) remove_entry(handle, pid);
}

// 0 marks a free entry, so it is never a registered process.
QK_EXPORT int CheckOpen(int handle, uint32_t pid) {
  if (!valid_row(handle) || pid == kFree) return -1;
  qk::SharedGuard guard;
  return find_entry(handle, pid) != kNotFound ? 0 : -1;
}

}  // extern "C"

namespace qk::api {

bool caller_registered(int handle) { return CheckOpen(handle, caller()) == 0; }

int remove_caller(int handle, bool *row_left_empty) {
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  remove_entry(handle, caller());
  *row_left_empty = row_empty(handle);
  return QK_OK;
}

namespace {

void set_up_semaphore_locked() {
  if (g_semaphore_ready) return;
  g_semaphore_ready = true;
  mirror_semaphore_setup(1, qk::semaphore_setup());
}

void clear_row(int handle) {
  for (int slot = 0; slot < QK_MAX_PROCESSES; ++slot) {
    if (row(handle)[slot] != kFree) set_entry(handle, slot, kFree);
  }
}

}  // namespace

int prepare_discovery() {
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  set_up_semaphore_locked();
  for (uint32_t &entry : g_registry) entry = kFree;
  mirror_registry_clear();
  return QK_OK;
}

int set_up_semaphore() {
  qk::ExclusiveGuard guard;
  if (guard.error() != 0) return guard.error();
  set_up_semaphore_locked();
  return QK_OK;
}

void register_alone_locked(int handle) {
  if (!valid_row(handle)) return;
  clear_row(handle);
  set_entry(handle, 0, caller());
}

void clear_row_locked(int handle) {
  if (valid_row(handle)) clear_row(handle);
}

int register_caller_locked(int handle) {
  if (!valid_row(handle)) return QK_ERR_NOT_OPEN;
  return add_entry(handle, caller());
}

}  // namespace qk::api

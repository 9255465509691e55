#include "qk210api/exported_mirror.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstring>

#include "qktoken.h"

namespace qk::api {
namespace {

constexpr std::size_t kRegistryBytes = sizeof(uint32_t) * QK_MAX_TOKENS * QK_MAX_PROCESSES;

// An exported name resolves (through the GOT, as these references from
// another file than the definitions do) to the library's own object, to a
// copy of it in the executable (a copy relocation: readers see only the
// copy, so it is the one to write), or to an application's object of the
// same name. Only an object of exactly our size is written.
bool writable(const void *exported, const void *own, std::size_t size) {
  if (exported == own) return true;
  Dl_info info{};
  void *entry = nullptr;
  if (dladdr1(exported, &info, &entry, RTLD_DL_SYMENT) == 0) return false;
  const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
  return symbol != nullptr && info.dli_saddr == exported && symbol->st_size == size;
}

struct Writable {
  bool init = false, set = false, registry = false;
};
Writable g_writable;
pthread_once_t g_writable_once = PTHREAD_ONCE_INIT;

void find_writable() {
  g_writable.init = writable(&bInit, &qk_own_bInit, sizeof(int));
  g_writable.set = writable(&semid, &qk_own_semid, sizeof(int));
  g_writable.registry = writable(g_dwThreadId, qk_own_g_dwThreadId, kRegistryBytes);
}

const Writable &mirrors() {
  pthread_once(&g_writable_once, find_writable);
  return g_writable;
}

}  // namespace

void mirror_semaphore_setup(int ready, int set) {
  if (mirrors().set) semid = set;
  if (mirrors().init) bInit = ready;
}

void mirror_registry_entry(std::size_t index, uint32_t value) {
  if (mirrors().registry) g_dwThreadId[index] = value;
}

void mirror_registry_clear() {
  if (mirrors().registry) std::memset(g_dwThreadId, 0, kRegistryBytes);
}

}  // namespace qk::api

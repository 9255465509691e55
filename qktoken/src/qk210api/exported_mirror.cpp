#include "qk210api/exported_mirror.h"

#include <elf.h>
#include <link.h>
#include <pthread.h>

#include <cstring>

#include "qktoken.h"

namespace qk::api {
namespace {

constexpr std::size_t kRegistryBytes = sizeof(uint32_t) * QK_MAX_TOKENS * QK_MAX_PROCESSES;

// A pointer of the dynamic section: relocated in place by the dynamic linker
// on most machines, an offset from the load address on the others.
template <typename T>
const T *dynamic_pointer(const dl_phdr_info *object, ElfW(Addr) value) {
  return reinterpret_cast<const T *>(value < object->dlpi_addr ? value + object->dlpi_addr : value);
}

struct SymbolQuery {
  const void *address;
  const char *name;
  bool found = false;
  std::size_t size = 0;
};

bool holds(const dl_phdr_info *object, ElfW(Addr) at) {
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = object->dlpi_phdr[i];
    const ElfW(Addr) start = object->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && at >= start && at < start + ph.p_memsz) return true;
  }
  return false;
}

void check_symbol(const dl_phdr_info *object, const ElfW(Sym) &sym, const char *names, SymbolQuery *q) {
  if (sym.st_shndx != SHN_UNDEF && object->dlpi_addr + sym.st_value == reinterpret_cast<ElfW(Addr)>(q->address) &&
      std::strcmp(names + sym.st_name, q->name) == 0) {
    q->found = true;
    q->size = sym.st_size;
  }
}

// Walks the dynamic symbols of the object holding the address for the
// definition of the name there (several names may share an address, so the
// nearest symbol that dladdr would give proves nothing): through the GNU
// hash table's chains, else the System V one's count.
int find_definition(dl_phdr_info *object, std::size_t, void *data) {
  auto *q = static_cast<SymbolQuery *>(data);
  if (!holds(object, reinterpret_cast<ElfW(Addr)>(q->address))) return 0;
  const ElfW(Sym) *symbols = nullptr;
  const char *names = nullptr;
  const uint32_t *gnu_hash = nullptr, *sysv_hash = nullptr;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    if (object->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto *d = reinterpret_cast<const ElfW(Dyn) *>(object->dlpi_addr + object->dlpi_phdr[i].p_vaddr);
    for (; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_SYMTAB) symbols = dynamic_pointer<ElfW(Sym)>(object, d->d_un.d_ptr);
      if (d->d_tag == DT_STRTAB) names = dynamic_pointer<char>(object, d->d_un.d_ptr);
      if (d->d_tag == DT_GNU_HASH) gnu_hash = dynamic_pointer<uint32_t>(object, d->d_un.d_ptr);
      if (d->d_tag == DT_HASH) sysv_hash = dynamic_pointer<uint32_t>(object, d->d_un.d_ptr);
    }
  }
  if (symbols == nullptr || names == nullptr) return 1;
  if (gnu_hash != nullptr) {
    const uint32_t buckets = gnu_hash[0], first = gnu_hash[1], bloom_words = gnu_hash[2];
    const uint32_t *bucket = gnu_hash + 4 + bloom_words * (sizeof(ElfW(Addr)) / sizeof(uint32_t));
    const uint32_t *chain = bucket + buckets;
    for (uint32_t b = 0; b < buckets; ++b) {
      for (uint32_t i = bucket[b]; i != 0 && i >= first; ++i) {
        check_symbol(object, symbols[i], names, q);
        if (chain[i - first] & 1) break;
      }
    }
  } else if (sysv_hash != nullptr) {
    for (uint32_t i = 0; i < sysv_hash[1]; ++i) check_symbol(object, symbols[i], names, q);
  }
  return 1;
}

// An exported name resolves (through the GOT, as these references from
// another file than the definitions do) to the library's own object, to a
// copy of it in the executable (a copy relocation: readers see only the
// copy, so it is the one to write), or to an application's object of the
// same name. Only an object of exactly our size is written.
bool writable(const void *exported, const void *own, const char *name, std::size_t size) {
  if (exported == own) return true;
  SymbolQuery q{exported, name};
  dl_iterate_phdr(find_definition, &q);
  return q.found && q.size == size;
}

struct Writable {
  bool init = false, set = false, registry = false;
};
Writable g_writable;
pthread_once_t g_writable_once = PTHREAD_ONCE_INIT;

void find_writable() {
  g_writable.init = writable(&bInit, &qk_own_bInit, "bInit", sizeof(int));
  g_writable.set = writable(&semid, &qk_own_semid, "semid", sizeof(int));
  g_writable.registry = writable(g_dwThreadId, qk_own_g_dwThreadId, "g_dwThreadId", kRegistryBytes);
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

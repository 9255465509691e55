/*
 * Widens a byte range to whole pages before advising the kernel, because madvise rejects an
 * unaligned start.
 */
#include "qk210hid/secret_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qk {

void exclude_from_core_dumps(const void *start, std::size_t bytes) {
  const long page_size = sysconf(_SC_PAGESIZE);
  const auto page = static_cast<uintptr_t>(page_size > 0 ? page_size : static_cast<long>(kSecretPageAlign));
  const auto at = reinterpret_cast<uintptr_t>(start);
  // The masks need a power-of-two page: with 4096, 100 bytes at 0x1FF0 give begin 0x1000 and end
  // 0x3000.
  const uintptr_t begin = at & ~(page - 1);
  const uintptr_t end = (at + bytes + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTDUMP);
}

}  // namespace qk

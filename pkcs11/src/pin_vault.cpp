/*
 * Hands out cells of one private page for PIN texts: store fills the first free cell and returns
 * its index, which text and release take back. When the mapping fails, page_ stays null: store
 * then returns -1, text gives an empty string and release does nothing.
 */
#include "pin_vault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "p11.h"
#include "wiped.h"

namespace qkp11 {

PinVault::PinVault() {
  const long page = sysconf(_SC_PAGESIZE);
  page_size_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
  // Checked against the fallback size: 64 cells of 25 bytes take 1600.
  static_assert(kCells * sizeof(Cell) <= 4096);
  // Anonymous memory starts zeroed, so each cell begins unused.
  void *p = mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Locking may be refused by RLIMIT_MEMLOCK; the PINs then stay in an
  // ordinary page, still wiped, kept out of dumps and away from children.
  mlock(p, page_size_);
  madvise(p, page_size_, MADV_DONTDUMP);
  madvise(p, page_size_, MADV_WIPEONFORK);
  page_ = static_cast<Cell *>(p);
}

PinVault::~PinVault() {
  if (page_ == nullptr) return;
  qk::wipe(page_, page_size_);
  munlock(page_, page_size_);
  munmap(page_, page_size_);
}

int PinVault::store(const char *pin, std::size_t length) {
  if (page_ == nullptr || length != kPinTextLength) return -1;
  for (std::size_t i = 0; i < kCells; ++i) {
    if (page_[i].used) continue;
    std::memcpy(page_[i].text, pin, length);
    page_[i].text[length] = '\0';
    page_[i].used = true;
    return static_cast<int>(i);
  }
  return -1;
}

const char *PinVault::text(int cell) const {
  if (page_ == nullptr || cell < 0 || static_cast<std::size_t>(cell) >= kCells) return "";
  return page_[cell].text;
}

void PinVault::release(int cell) {
  if (page_ == nullptr || cell < 0 || static_cast<std::size_t>(cell) >= kCells) return;
  // The wipe covers the used flag too, which is what frees the cell.
  qk::wipe(&page_[cell], sizeof page_[cell]);
}

}  // namespace qkp11

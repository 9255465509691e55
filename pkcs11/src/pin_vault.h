// Cached PINs live in one page of their own: locked in memory (never
// swapped), left out of core dumps, zeroed in a forked child, and wiped as
// soon as a login ends.
#pragma once

#include <cstddef>

namespace qkp11 {

class PinVault {
 public:
  static constexpr std::size_t kCells = 64;

  PinVault();
  ~PinVault();
  PinVault(const PinVault &) = delete;
  PinVault &operator=(const PinVault &) = delete;

  bool usable() const { return page_ != nullptr; }
  // Keeps a PIN text of 16 characters; returns its cell, or -1 when none is
  // free.
  int store(const char *pin, std::size_t length);
  // The PIN text of a cell, terminated by a zero byte.
  const char *text(int cell) const;
  void release(int cell);

 private:
  struct Cell {
    char text[24];
    bool used;
  };
  Cell *page_ = nullptr;
  std::size_t page_size_ = 0;
};

}  // namespace qkp11

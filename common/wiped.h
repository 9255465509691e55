// Buffers that hold secrets (PINs, keys, frames, key schedules, settings
// files) are wiped on every way out: one function for storage that lives on,
// one type for the copies a call makes. Shared by the library and every
// program; it needs nothing beyond the C library.
#pragma once

#include <string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qk {

// explicit_bzero: the compiler cannot leave the stores out.
inline void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }

// N bytes, zero at first and wiped when they go out of scope. Not copyable,
// so that no unwiped copy is made by accident.
template <std::size_t N>
class Wiped {
 public:
  Wiped() = default;
  ~Wiped() { wipe(bytes_.data(), N); }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;

  static constexpr std::size_t size() { return N; }
  uint8_t *data() { return bytes_.data(); }
  const uint8_t *data() const { return bytes_.data(); }
  uint8_t &operator[](std::size_t i) { return bytes_[i]; }
  uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  std::span<uint8_t, N> span() { return bytes_; }
  operator std::span<uint8_t, N>() { return bytes_; }
  operator std::span<const uint8_t, N>() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace qk

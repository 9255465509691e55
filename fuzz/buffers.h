// Caller buffers for the harnesses: exactly as large as the library may use
// (ASan reports one byte beyond), filled with a known pattern so that the
// harness can tell which bytes the library wrote.
#pragma once

#include <cstddef>
#include <vector>

namespace qkfuzz {

class Out {
 public:
  explicit Out(std::size_t n) : b_(n) { refill(); }

  unsigned char *data() { return b_.data(); }
  char *text() { return reinterpret_cast<char *>(b_.data()); }
  std::size_t size() const { return b_.size(); }
  unsigned char &operator[](std::size_t i) { return b_[i]; }

  static unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(0xA5 ^ (i * 13)); }

  void refill() {
    for (std::size_t i = 0; i < b_.size(); ++i) b_[i] = pattern(i);
  }

  bool untouched(std::size_t from = 0) const {
    for (std::size_t i = from; i < b_.size(); ++i) {
      if (b_[i] != pattern(i)) return false;
    }
    return true;
  }

  // The first chunk boundary from which on every byte is unwritten. After a
  // failed chunked operation the failing chunk and all after it are
  // unwritten, so this lies below the size (or at it, when the failing step
  // carried no data).
  std::size_t untouched_from_chunk(std::size_t chunk) const {
    std::size_t tail = b_.size();
    while (tail > 0 && b_[tail - 1] == pattern(tail - 1)) --tail;
    return (tail + chunk - 1) / chunk * chunk;
  }

 private:
  std::vector<unsigned char> b_;
};

}  // namespace qkfuzz

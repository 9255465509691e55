// Reads a fuzz input front to back; every decision of a harness and of its
// fake token takes the next bytes. An exhausted input reads as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qkfuzz {

class Script {
 public:
  Script(const uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }

  uint8_t byte() { return empty() ? 0 : *p_++; }

  void bytes(void *out, std::size_t n) {
    auto *o = static_cast<unsigned char *>(out);
    for (std::size_t i = 0; i < n; ++i) o[i] = byte();
  }

  // lo..hi (hi - lo below 65536), from one byte when the range fits in one.
  int in_range(int lo, int hi) {
    const unsigned span = static_cast<unsigned>(hi - lo) + 1;
    unsigned v = byte();
    if (span > 256) v = v << 8 | byte();
    return lo + static_cast<int>(v % span);
  }

  int32_t i32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return static_cast<int32_t>(v);
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

}  // namespace qkfuzz

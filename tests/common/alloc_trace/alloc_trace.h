// Which loaded object makes the heap allocations of a stretch of code.
//
// A program linked with this library has malloc, calloc, realloc, free and
// the aligned forms replaced by ones that forward to the C library's own.
// While a recording is on, every allocation of any thread is kept with its
// call stack, from the caller of the allocation function outward; afterwards
// each one can be charged to the first object on that stack that the program
// cares about, so that an fopen or strdup made by the library counts as the
// library's own. Sanitizer builds bring allocators of their own and cannot
// use it.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

namespace alloc_trace {

constexpr int kMaxFrames = 32;
constexpr int kMaxRecords = 1 << 14;

struct Allocation {
  int phase;                 // as given to start
  std::size_t bytes;
  int depth;                 // frames held
  void *frames[kMaxFrames];  // frames[0]: the code that called malloc
};

// Records every allocation under phase (0 or more) until stop.
void start(int phase);
void stop();

// Forgets what was recorded.
void clear();

// What was recorded since the last clear, at most kMaxRecords of it.
std::span<const Allocation> recorded();

// More allocations were made than the table holds: counts are a lower bound.
bool overflowed();

// The load address of the object (program or shared library) that holds
// address, nullptr when none does.
const void *object_base(const void *address);

// The first frame of the allocation's stack whose object `charged` accepts:
// that object's file, base and nearest symbol; nullopt when no frame is.
std::optional<Dl_info> first_frame(const Allocation &allocation,
                                   const std::function<bool(const Dl_info &)> &charged);

}  // namespace alloc_trace

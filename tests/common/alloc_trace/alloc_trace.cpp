/*
 * Replaces the allocation functions of the whole program, notes size and call stack of each
 * request while a phase is set, and lets glibc do the actual work. The hooks at the end call note,
 * which claims a slot in a fixed table through an atomic counter and stores the stack. Call start,
 * run the code, then stop before reading the table; clear makes room for the next measurement.
 */
#include "alloc_trace.h"

#include <errno.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>

extern "C" {
// glibc's own entry points under names that are not replaced; calling malloc here would recurse.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace alloc_trace {
namespace {

constexpr int kOff = -1;
// Room for the recorder's own frames above the caller of malloc.
constexpr int kOwnFrames = 4;

// Static storage, so that keeping a record needs no allocation.
Allocation g_records[kMaxRecords];
std::atomic<int> g_count{0};
std::atomic<int> g_phase{kOff};
thread_local bool t_busy = false;  // backtrace may allocate itself

// The stack from the caller of the allocation function on; all of it when
// that frame is not found (a tail call).
void keep_stack(Allocation &record, void *caller) {
  void *frames[kMaxFrames + kOwnFrames];
  const int depth = backtrace(frames, kMaxFrames + kOwnFrames);
  int first = 0;
  while (first < depth && frames[first] != caller) ++first;
  // Example: 36 frames with the caller at index 2 leave 34, of which the first 32 are kept.
  if (first == depth) first = 0;
  record.depth = std::min(depth - first, kMaxFrames);
  std::copy_n(frames + first, record.depth, record.frames);
}

void note(void *caller, size_t bytes) {
  const int phase = g_phase.load(std::memory_order_relaxed);
  if (phase == kOff || t_busy) return;
  t_busy = true;
  // Each thread gets an index of its own, so records need no lock. The counter runs on past the
  // table size, which is how overflowed can tell.
  const int i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxRecords) {
    Allocation &record = g_records[i];
    record.phase = phase;
    record.bytes = bytes;
    keep_stack(record, caller);
  }
  t_busy = false;
}

}  // namespace

void start(int phase) {
  // The first backtrace loads the unwinder, which allocates: not while recording.
  static const bool warm = [] {
    void *frames[kOwnFrames];
    return backtrace(frames, kOwnFrames) > 0;
  }();
  (void)warm;
  g_phase.store(phase);
}

void stop() { g_phase.store(kOff); }

void clear() { g_count.store(0); }

// A view of the table, not a copy: recording again after clear overwrites what it shows.
std::span<const Allocation> recorded() {
  return {g_records, static_cast<std::size_t>(std::min(g_count.load(), kMaxRecords))};
}

bool overflowed() { return g_count.load() > kMaxRecords; }

const void *object_base(const void *address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

std::optional<Dl_info> first_frame(const Allocation &allocation,
                                   const std::function<bool(const Dl_info &)> &charged) {
  for (int i = 0; i < allocation.depth; ++i) {
    Dl_info info{};
    // Frames that belong to no known object are skipped, and the search goes on outward.
    if (dladdr(allocation.frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    if (charged(info)) return info;
  }
  return std::nullopt;
}

}  // namespace alloc_trace

using alloc_trace::note;

extern "C" {

void *malloc(size_t n) {
  // Must be taken in the hook itself: this return address is what keep_stack looks for.
  note(__builtin_return_address(0), n);
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  note(__builtin_return_address(0), n * size);
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  note(__builtin_return_address(0), n);
  return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
  note(__builtin_return_address(0), n);
  return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
  note(__builtin_return_address(0), n);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
  note(__builtin_return_address(0), n);
  void *p = __libc_memalign(alignment, n);
  // Reports failure by return value and leaves the caller's pointer untouched.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void *p) { __libc_free(p); }

}  // extern "C"

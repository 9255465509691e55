// sleep, usleep and clock_nanosleep of the program under test: instant and
// counted (unless QKSIM_REAL_SLEEP=1), so that the library's pauses cost no
// time and tests can assert them. clock_nanosleep counts with the usleeps.
// nanosleep is left alone: tests poll with it.
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "daemon_link.h"

namespace {

struct Counts {
  uint64_t sleeps, sleep_seconds, usleeps, usleep_micros;
};
Counts g_counts;

bool real_pauses() {
  const char *v = getenv("QKSIM_REAL_SLEEP");
  return v && strcmp(v, "1") == 0;
}

template <typename Fn>
Fn next_symbol(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void report(int kind, uint64_t amount) {
  if (!getenv("QKSIM_SOCKET")) return;
  int saved = errno;
  qksim::proto::Request req{};
  req.op = static_cast<uint16_t>(qksim::proto::Op::ReportPause);
  req.a[0] = kind;
  req.a[1] = static_cast<int32_t>(amount > INT32_MAX ? INT32_MAX : amount);
  qksim::proto::Response resp{};
  size_t got = 0;
  qksim::preload::call(req, nullptr, 0, resp, nullptr, 0, got);
  errno = saved;
}

// A relative request counts its own length; an absolute one the time left
// to its deadline, in whole milliseconds (the caller took the clock a moment
// before), and none once the deadline has passed.
uint64_t requested_micros(clockid_t clock, int flags, const struct timespec *t) {
  if (t == nullptr) return 0;
  int64_t nanos = static_cast<int64_t>(t->tv_sec) * 1000000000 + t->tv_nsec;
  if (flags & TIMER_ABSTIME) {
    struct timespec now {};
    clock_gettime(clock, &now);
    nanos -= static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (nanos <= 0) return 0;
    return static_cast<uint64_t>((nanos + 500000) / 1000000) * 1000;
  }
  return nanos > 0 ? static_cast<uint64_t>(nanos / 1000) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds) {
  __atomic_add_fetch(&g_counts.sleeps, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&g_counts.sleep_seconds, seconds, __ATOMIC_RELAXED);
  report(0, seconds);
  if (real_pauses()) {
    auto real = next_symbol<unsigned int (*)(unsigned int)>("sleep");
    if (real) return real(seconds);
  }
  return 0;
}

__attribute__((visibility("default"))) int usleep(useconds_t micros) {
  __atomic_add_fetch(&g_counts.usleeps, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&g_counts.usleep_micros, micros, __ATOMIC_RELAXED);
  report(1, micros);
  if (real_pauses()) {
    auto real = next_symbol<int (*)(useconds_t)>("usleep");
    if (real) return real(micros);
  }
  return 0;
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                          const struct timespec *request,
                                                          struct timespec *remain) {
  const uint64_t micros = requested_micros(clock, flags, request);
  __atomic_add_fetch(&g_counts.usleeps, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&g_counts.usleep_micros, micros, __ATOMIC_RELAXED);
  report(1, micros);
  if (real_pauses()) {
    auto real = next_symbol<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>("clock_nanosleep");
    if (real) return real(clock, flags, request, remain);
  }
  return 0;
}

// Read by qksim::pause_counts() through dlsym.
__attribute__((visibility("default"))) void qksim_pause_counts(uint64_t out[4]) {
  out[0] = __atomic_load_n(&g_counts.sleeps, __ATOMIC_RELAXED);
  out[1] = __atomic_load_n(&g_counts.sleep_seconds, __ATOMIC_RELAXED);
  out[2] = __atomic_load_n(&g_counts.usleeps, __ATOMIC_RELAXED);
  out[3] = __atomic_load_n(&g_counts.usleep_micros, __ATOMIC_RELAXED);
}

__attribute__((visibility("default"))) void qksim_reset_pause_counts() {
  __atomic_store_n(&g_counts.sleeps, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_counts.sleep_seconds, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_counts.usleeps, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_counts.usleep_micros, 0, __ATOMIC_RELAXED);
}

}  // extern "C"

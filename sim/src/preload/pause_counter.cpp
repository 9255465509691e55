// sleep, usleep and clock_nanosleep of the program under test: counted, in
// this process and by the daemon for the whole instance, and instant unless
// QKSIM_REAL_SLEEP=1, so that the library's pauses cost no time and tests
// can assert them. clock_nanosleep counts with the usleeps. nanosleep is
// left alone: tests poll with it.
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../common/token_records.h"
#include "daemon_link.h"

namespace {

using qksim::PauseCounts;
PauseCounts g_counts;

constexpr uint64_t kMicrosPerSecond = 1000000;

void add(uint64_t &counter, uint64_t amount) { __atomic_add_fetch(&counter, amount, __ATOMIC_RELAXED); }

bool real_pauses() {
  const char *v = getenv("QKSIM_REAL_SLEEP");
  return v && strcmp(v, "1") == 0;
}

template <typename Fn>
Fn next_symbol(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void report(qksim::proto::PauseKind kind, uint64_t amount) {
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

void count_micros(uint64_t micros) {
  add(g_counts.usleeps, 1);
  add(g_counts.usleep_micros, micros);
  if (micros >= kMicrosPerSecond) add(g_counts.long_pauses, 1);
  report(qksim::proto::kUsleep, micros);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds) {
  add(g_counts.sleeps, 1);
  add(g_counts.sleep_seconds, seconds);
  if (seconds >= 1) add(g_counts.long_pauses, 1);
  report(qksim::proto::kSleep, seconds);
  if (real_pauses()) {
    auto real = next_symbol<unsigned int (*)(unsigned int)>("sleep");
    if (real) return real(seconds);
  }
  return 0;
}

__attribute__((visibility("default"))) int usleep(useconds_t micros) {
  count_micros(micros);
  if (real_pauses()) {
    auto real = next_symbol<int (*)(useconds_t)>("usleep");
    if (real) return real(micros);
  }
  return 0;
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                          const struct timespec *request,
                                                          struct timespec *remain) {
  count_micros(requested_micros(clock, flags, request));
  if (real_pauses()) {
    auto real = next_symbol<int (*)(clockid_t, int, const struct timespec *, struct timespec *)>("clock_nanosleep");
    if (real) return real(clock, flags, request, remain);
  }
  return 0;
}

// Read by qksim::pause_counts() through dlsym; size: the caller's record.
__attribute__((visibility("default"))) void qksim_pause_counts(PauseCounts *out, size_t size) {
  PauseCounts c;
  c.sleeps = __atomic_load_n(&g_counts.sleeps, __ATOMIC_RELAXED);
  c.sleep_seconds = __atomic_load_n(&g_counts.sleep_seconds, __ATOMIC_RELAXED);
  c.usleeps = __atomic_load_n(&g_counts.usleeps, __ATOMIC_RELAXED);
  c.usleep_micros = __atomic_load_n(&g_counts.usleep_micros, __ATOMIC_RELAXED);
  c.long_pauses = __atomic_load_n(&g_counts.long_pauses, __ATOMIC_RELAXED);
  memcpy(out, &c, size < sizeof c ? size : sizeof c);
}

__attribute__((visibility("default"))) void qksim_reset_pause_counts() {
  for (uint64_t *counter : {&g_counts.sleeps, &g_counts.sleep_seconds, &g_counts.usleeps, &g_counts.usleep_micros,
                            &g_counts.long_pauses})
    __atomic_store_n(counter, 0, __ATOMIC_RELAXED);
}

}  // extern "C"

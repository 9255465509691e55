#include "programs/login_marks.h"

#include <errno.h>
#include <sys/types.h>

#include "programs/ipc_counters.h"

namespace qk::programs {
namespace {

constexpr key_t kLoginMarkKey = 0x716B4C4D;
// Linux numbers buses 1..63 and the devices of a bus 1..127: one semaphore
// per address, so that no two tokens present at once share one.
constexpr int kBuses = 63;
constexpr int kDevicesPerBus = 128;
constexpr int kMarks = kBuses * kDevicesPerBus;

}  // namespace

int mark_index(unsigned bus, unsigned device) {
  return static_cast<int>(bus - 1) * kDevicesPerBus + static_cast<int>(device);
}

int read_mark(int index, bool *set) {
  const int marks = counter_set(kLoginMarkKey, kMarks, false);
  if (marks == -ENOENT) {
    *set = false;
    return 0;
  }
  if (marks < 0) return marks;
  const int value = counter_value(marks, index);
  if (value < 0) return value;
  *set = value != 0;
  return 0;
}

int set_mark(int index) {
  const int marks = counter_set(kLoginMarkKey, kMarks, true);
  return marks < 0 ? marks : set_counter(marks, index, 1);
}

int clear_mark(int index) {
  const int marks = counter_set(kLoginMarkKey, kMarks, false);
  if (marks == -ENOENT) return 0;
  return marks < 0 ? marks : set_counter(marks, index, 0);
}

}  // namespace qk::programs

/*
 * Keeps one semaphore per USB address as a flag and looks the set up by its key at each call. Only
 * setting a mark creates the set; reading and clearing take a missing set as no mark.
 */
#include "programs/login_marks.h"

#include <errno.h>
#include <sys/types.h>

#include "internal.h"
#include "programs/ipc_counters.h"

namespace qk::programs {
namespace {

constexpr key_t kLoginMarkKey = 0x716B4C4D;

}  // namespace

int mark_index(unsigned bus, unsigned device) { return usb_address_number(bus, device); }

int read_mark(int index, bool *set) {
  const int marks = open_semaphore_set(kLoginMarkKey, kUsbAddresses, false);
  if (marks == -ENOENT) {
    *set = false;
    return 0;
  }
  if (marks < 0) return marks;
  const int value = counter_value(marks, index);
  // *set is not written on an error, so the return code must be checked first.
  if (value < 0) return value;
  *set = value != 0;
  return 0;
}

int set_mark(int index) {
  const int marks = open_semaphore_set(kLoginMarkKey, kUsbAddresses, true);
  return marks < 0 ? marks : set_counter(marks, index, 1);
}

int clear_mark(int index) {
  const int marks = open_semaphore_set(kLoginMarkKey, kUsbAddresses, false);
  if (marks == -ENOENT) return 0;
  return marks < 0 ? marks : set_counter(marks, index, 0);
}

}  // namespace qk::programs

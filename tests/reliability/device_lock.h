// The device lock of the first simulated token (bus 001, device 002) in the
// scope the test runs in: the machine-wide semaphore (IPC key 210), or the
// token's own semaphore when the test runs with lock_scope = token (a second
// binary of the same tests, see CMakeLists.txt). Tests hold it, as another
// program would, and watch who waits for it.
#pragma once

#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstring>

namespace reliability {

class DeviceLock {
 public:
  static bool token_scope() {
    const char *extra = getenv("QK_TEST_SETTINGS_EXTRA");
    return extra != nullptr && std::strstr(extra, "lock_scope=token") != nullptr;
  }

  // Looks the set up; the library makes it at its first exchange.
  DeviceLock()
      : token_(token_scope()),
        set_(semget(token_ ? kTokenLockKey : kMachineKey, 0, 0)),
        number_(token_ ? kFirstTokenLock : 0) {}

  bool ok() const { return set_ >= 0; }
  bool held() const { return semctl(set_, number_, GETVAL) == (token_ ? 1 : 0); }
  // Processes and threads waiting for it.
  int waiters() const { return semctl(set_, number_, token_ ? GETZCNT : GETNCNT); }
  // As a holder takes and gives it, with SEM_UNDO.
  bool take() const {
    struct sembuf machine = {0, -1, SEM_UNDO};
    struct sembuf token[2] = {{number_, 0, 0}, {number_, 1, SEM_UNDO}};
    return token_ ? semop(set_, token, 2) == 0 : semop(set_, &machine, 1) == 0;
  }
  bool give() const {
    struct sembuf op = {number_, static_cast<short>(token_ ? -1 : 1), SEM_UNDO};
    return semop(set_, &op, 1) == 0;
  }

 private:
  static constexpr key_t kMachineKey = 210;
  static constexpr key_t kTokenLockKey = 0x716B544B;
  static constexpr unsigned short kFirstTokenLock = 2;  // bus 1, device 2

  bool token_;
  int set_;
  unsigned short number_;
};

}  // namespace reliability

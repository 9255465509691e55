// Sleeping until the USB device folder may have changed: C_WaitForSlotEvent
// waits here, with no frame to any token and no timer while nothing
// happens. The folder is the one libusb reads (USB_DEVFS_PATH, else
// /dev/bus/usb, else /proc/bus/usb); every one of them that exists is
// watched with inotify, with its bus folders, for files that come, go or
// change their access (IN_CREATE, IN_DELETE, IN_ATTRIB, renames). Another
// thread can wake the sleepers: to look again (an event found some other
// way), or for good (C_Finalize), which wait() answers at once from then on.
#pragma once

#include <atomic>
#include <memory>

namespace qkp11 {

class DeviceWatch {
 public:
  // nullptr when the descriptors cannot be had (the process's limit).
  static std::shared_ptr<DeviceWatch> open();
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch &) = delete;
  DeviceWatch &operator=(const DeviceWatch &) = delete;

  // Sleeps until the folder may have changed or another thread woke the
  // sleepers; true then (look at the folder again), false once closed.
  // Changes made while nobody slept are kept for the next call.
  bool wait();
  // Wakes every sleeper to look again.
  void poke();
  // Wakes every sleeper for good: wait() returns false from now on.
  void close();

 private:
  DeviceWatch(int inotify_fd, int poke_fd, int close_fd)
      : inotify_fd_(inotify_fd), poke_fd_(poke_fd), close_fd_(close_fd) {}
  // Watches the folders that exist now; false when none does.
  bool arm();

  const int inotify_fd_;
  const int poke_fd_;    // read by the sleeper it wakes
  const int close_fd_;   // written once, never read: readable for every sleeper
  std::atomic<bool> closed_{false};
};

}  // namespace qkp11

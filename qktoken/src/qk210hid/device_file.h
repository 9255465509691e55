// The device file behind an open device handle: made close-on-exec, so
// that programs the application starts do not inherit the token, and
// recognised again after fork.
#pragma once

#include <sys/types.h>

namespace qk {

struct UsbDevice;
struct UsbHandle;

struct DeviceFile {
  int fd = -1;  // -1: not known
  dev_t dev = 0;
  ino_t ino = 0;
};

// Finds the descriptor the I/O table's open made for dev, proves that it is
// dev's device file, and sets FD_CLOEXEC on it. fd -1 when it cannot be
// proved.
DeviceFile adopt_device_file(UsbHandle *handle, const UsbDevice &dev);

// Whether f.fd is still that device file (nobody closed and reused it).
bool still_open(const DeviceFile &f);

}  // namespace qk

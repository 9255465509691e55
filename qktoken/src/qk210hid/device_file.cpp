/*
 * Ties an open USB handle to its descriptor and later tells whether that descriptor still means
 * the same file. Adoption asks the I/O table for the number, checks its path and records the
 * file's device and inode numbers. The later check compares these with a fresh fstat, which
 * exposes a reused number.
 */
#include "qk210hid/device_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "qk210hid/usb_io.h"

namespace qk {
namespace {

// The descriptor the I/O table names is never trusted: it must lead to
// <bus folder>/<device file>.
bool names_device(int fd, const UsbDevice &dev) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path);
  // readlink adds no zero and cuts long paths silently, so a full buffer counts as cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
  char tail[sizeof dev.name + 3];
  const int t = std::snprintf(tail, sizeof tail, "/%s/%s", dev.name.bus, dev.name.device);
  if (t <= 0 || static_cast<std::size_t>(t) >= sizeof tail) return false;
  const std::string_view p(path, static_cast<std::size_t>(n));
  return p.size() >= static_cast<std::size_t>(t) && p.substr(p.size() - static_cast<std::size_t>(t)) == tail;
}

}  // namespace

DeviceFile adopt_device_file(UsbHandle *handle, const UsbDevice &dev) {
  DeviceFile f;
  const int fd = usb_io().descriptor(handle);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !names_device(fd, dev)) {
    return f;
  }
  // F_SETFD replaces the whole flag set, so the old flags are read first.
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return f;
  f.fd = fd;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

bool still_open(const DeviceFile &f) {
  struct stat st {};
  return f.fd >= 0 && fstat(f.fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

}  // namespace qk

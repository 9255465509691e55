// Opening a simulated device file with write access is refused (EACCES)
// when its mode grants no one write access, as the kernel refuses a user
// without the right. The check is made here because root, whom the kernel
// lets through, runs the tests. libusb then falls back to a read-only
// descriptor, on which every usbfs request fails (see usbfs_ioctl.cpp).
//
// glibc's fortified inline open() would clash with these definitions.
#undef _FORTIFY_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_files.h"
#include "real_symbol.h"

namespace {

using qksim::preload::Location;
using qksim::preload::Owner;

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using OpenAt2Fn = int (*)(int, const char *, int);

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool wants_write(int flags) { return (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY; }

bool nobody_may_write(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// The descriptor a real open returned, or -1/EACCES for a simulated device
// file that may not be written.
int checked(int fd, int flags) {
  if (fd < 0 || !wants_write(flags)) return fd;
  int saved = errno;
  Location loc{};
  if (qksim::preload::owner_of(fd, loc) == Owner::Simulated && nobody_may_write(fd)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  errno = saved;
  return fd;
}

int missing() {
  errno = ENOSYS;
  return -1;
}

// The optional third argument of open(), present with O_CREAT or O_TMPFILE.
#define QKSIM_MODE_ARG(flags)                      \
  mode_t mode = 0;                                 \
  if (takes_mode(flags)) {                         \
    va_list ap;                                    \
    va_start(ap, flags);                           \
    mode = static_cast<mode_t>(va_arg(ap, int));   \
    va_end(ap);                                    \
  }

}  // namespace

#define QKSIM_EXPORT extern "C" __attribute__((visibility("default")))

#define QKSIM_OPEN(name)                                                     \
  QKSIM_EXPORT int name(const char *path, int flags, ...) {                  \
    QKSIM_MODE_ARG(flags)                                                    \
    static OpenFn slot;                                                      \
    OpenFn real = qksim::preload::real_symbol(slot, #name);                  \
    return real ? checked(real(path, flags, mode), flags) : missing();       \
  }
#define QKSIM_OPENAT(name)                                                   \
  QKSIM_EXPORT int name(int dirfd, const char *path, int flags, ...) {       \
    QKSIM_MODE_ARG(flags)                                                    \
    static OpenAtFn slot;                                                    \
    OpenAtFn real = qksim::preload::real_symbol(slot, #name);                \
    return real ? checked(real(dirfd, path, flags, mode), flags) : missing(); \
  }
// What fortified callers reach instead of open() and openat().
#define QKSIM_OPEN_2(name)                                                   \
  QKSIM_EXPORT int name(const char *path, int flags) {                       \
    static Open2Fn slot;                                                     \
    Open2Fn real = qksim::preload::real_symbol(slot, #name);                 \
    return real ? checked(real(path, flags), flags) : missing();             \
  }
#define QKSIM_OPENAT_2(name)                                                 \
  QKSIM_EXPORT int name(int dirfd, const char *path, int flags) {            \
    static OpenAt2Fn slot;                                                   \
    OpenAt2Fn real = qksim::preload::real_symbol(slot, #name);               \
    return real ? checked(real(dirfd, path, flags), flags) : missing();      \
  }

QKSIM_OPEN(open)
QKSIM_OPEN(open64)
QKSIM_OPENAT(openat)
QKSIM_OPENAT(openat64)
QKSIM_OPEN_2(__open_2)
QKSIM_OPEN_2(__open64_2)
QKSIM_OPENAT_2(__openat_2)
QKSIM_OPENAT_2(__openat64_2)

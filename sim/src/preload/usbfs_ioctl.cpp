// The ioctl interposer: usbfs requests on device files under
// USB_DEVFS_PATH are answered by the simulator daemon, everything else goes
// to the real ioctl. Which token a descriptor belongs to is read from
// /proc/self/fd each time, so nothing is kept per descriptor (fork and
// thread safe).
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <linux/usbdevice_fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "daemon_link.h"

namespace {

using qksim::proto::Op;

struct Location {
  int bus, devnum;
};

enum class Owner { Other, Simulated, Unplugged };

constexpr char kDeletedSuffix[] = " (deleted)";

using IoctlFn = int (*)(int, unsigned long, ...);

int real_ioctl(int fd, unsigned long request, void *arg) {
  static IoctlFn real = nullptr;
  IoctlFn fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    if (!fn) {
      errno = ENOSYS;
      return -1;
    }
    __atomic_store_n(&real, fn, __ATOMIC_RELEASE);
  }
  return fn(fd, request, arg);
}

bool parse_number(const char *&p, int digits_max, int &out) {
  int n = 0, digits = 0;
  while (*p >= '0' && *p <= '9' && digits < digits_max) n = n * 10 + (*p++ - '0'), ++digits;
  out = n;
  return digits > 0;
}

Owner owner_of(int fd, Location &loc) {
  const char *root_env = getenv("USB_DEVFS_PATH");
  if (!root_env || !*root_env) return Owner::Other;
  char root[PATH_MAX], link[PATH_MAX + 32], self[64];
  if (!realpath(root_env, root)) return Owner::Other;
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(self, link, sizeof link - 1);
  if (n <= 0) return Owner::Other;
  link[n] = 0;
  size_t root_len = strlen(root);
  if (strncmp(link, root, root_len) != 0 || link[root_len] != '/') return Owner::Other;
  const char *p = link + root_len + 1;
  if (!parse_number(p, 3, loc.bus) || *p++ != '/' || !parse_number(p, 3, loc.devnum)) return Owner::Other;
  if (*p == 0) return Owner::Simulated;
  return strcmp(p, kDeletedSuffix) == 0 ? Owner::Unplugged : Owner::Other;
}

int fail(int err) {
  errno = err;
  return -1;
}

int control(const Location &loc, usbdevfs_ctrltransfer *c) {
  qksim::proto::Request req{};
  req.op = static_cast<uint16_t>(Op::UsbControl);
  int32_t setup[7] = {loc.bus, loc.devnum, c->bRequestType, c->bRequest, c->wValue, c->wIndex, c->wLength};
  memcpy(req.a, setup, sizeof setup);
  bool in = (c->bRequestType & 0x80) != 0;
  if (c->wLength && !c->data) return fail(EFAULT);
  qksim::proto::Response resp{};
  size_t got = 0;
  if (!qksim::preload::call(req, in ? nullptr : c->data, in ? 0 : c->wLength, resp, in ? c->data : nullptr,
                            in ? c->wLength : 0, got))
    return fail(ENODEV);
  if (resp.result < 0) return fail(resp.err);
  return in ? static_cast<int>(got) : resp.result;
}

int usbfs(int fd, const Location &loc, unsigned long request, void *arg) {
  switch (request) {
    case USBDEVFS_CONTROL: return control(loc, static_cast<usbdevfs_ctrltransfer *>(arg));
    case USBDEVFS_CONNECTINFO: {
      auto *ci = static_cast<usbdevfs_connectinfo *>(arg);
      ci->devnum = static_cast<unsigned int>(loc.devnum);
      ci->slow = 0;
      return 0;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
      return *static_cast<unsigned int *>(arg) == 0 ? 0 : fail(EINVAL);
    case USBDEVFS_GETDRIVER: return fail(ENODATA);  // no kernel driver bound
    case USBDEVFS_IOCTL: {
      auto *io = static_cast<usbdevfs_ioctl *>(arg);
      if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) return fail(ENODATA);
      if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) return 0;
      return fail(ENOTTY);  // e.g. the hub port query: not a hub
    }
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP: return 0;
    default: (void)fd; return fail(ENOTTY);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (_IOC_TYPE(request) != 'U') return real_ioctl(fd, request, arg);
  Location loc{};
  switch (owner_of(fd, loc)) {
    case Owner::Other: return real_ioctl(fd, request, arg);
    case Owner::Unplugged: return fail(ENODEV);
    case Owner::Simulated: break;
  }
  int saved = errno;
  int rc = usbfs(fd, loc, request, arg);
  if (rc >= 0) errno = saved;
  return rc;
}

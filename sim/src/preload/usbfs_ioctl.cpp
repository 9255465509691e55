// The ioctl interposer: usbfs requests on device files under
// USB_DEVFS_PATH are answered by the simulator daemon, everything else goes
// to the real ioctl. As usbfs, it refuses every request on a device file
// opened without write access.
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_link.h"
#include "device_files.h"
#include "real_symbol.h"

namespace {

using qksim::preload::Location;
using qksim::preload::Owner;
using qksim::proto::Op;

using IoctlFn = int (*)(int, unsigned long, ...);

int real_ioctl(int fd, unsigned long request, void *arg) {
  static IoctlFn slot;
  IoctlFn fn = qksim::preload::real_symbol(slot, "ioctl");
  if (!fn) {
    errno = ENOSYS;
    return -1;
  }
  return fn(fd, request, arg);
}

int fail(int err) {
  errno = err;
  return -1;
}

int control(int fd, const Location &loc, usbdevfs_ctrltransfer *c) {
  qksim::proto::Request req{};
  req.op = static_cast<uint16_t>(Op::UsbControl);
  // The device the descriptor was opened on, not a later one of its number.
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(ENODEV);
  req.device_file = st.st_ino;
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
    case USBDEVFS_CONTROL: return control(fd, loc, static_cast<usbdevfs_ctrltransfer *>(arg));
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
    default: return fail(ENOTTY);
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
  Owner owner = qksim::preload::owner_of(fd, loc);
  if (owner == Owner::Other) return real_ioctl(fd, request, arg);
  // usbfs checks the access mode before anything else, even on a device
  // that is gone.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_ACCMODE) == O_RDONLY) return fail(EPERM);
  if (owner == Owner::Unplugged) return fail(ENODEV);
  int saved = errno;
  int rc = usbfs(fd, loc, request, arg);
  if (rc >= 0) errno = saved;
  return rc;
}

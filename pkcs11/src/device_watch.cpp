#include "device_watch.h"

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace qkp11 {
namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The folders libusb 0.1 may read besides USB_DEVFS_PATH, in its order.
constexpr const char *kDefaultFolders[] = {"/dev/bus/usb", "/proc/bus/usb"};

// While no folder exists to be watched, one may appear: look again this
// often (a reading of folders, never a frame).
constexpr int kNoFolderRecheckMs = 1000;

// A folder and the folders in it (the buses); false when it cannot be
// watched.
bool watch_tree(int fd, const std::string &root) {
  if (inotify_add_watch(fd, root.c_str(), kFolderEvents) < 0) return false;
  DIR *dir = opendir(root.c_str());
  if (dir == nullptr) return true;
  for (struct dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (e->d_name[0] == '.' || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    // A folder watched before only keeps its watch; IN_ONLYDIR refuses a
    // file.
    inotify_add_watch(fd, (root + "/" + e->d_name).c_str(), kFolderEvents);
  }
  closedir(dir);
  return true;
}

void drain(int fd) {
  alignas(struct inotify_event) char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

std::shared_ptr<DeviceWatch> DeviceWatch::open() {
  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int poke_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int close_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_fd < 0 || poke_fd < 0 || close_fd < 0) {
    close_all({inotify_fd, poke_fd, close_fd});
    return nullptr;
  }
  std::shared_ptr<DeviceWatch> watch(new DeviceWatch(inotify_fd, poke_fd, close_fd));
  watch->arm();
  return watch;
}

DeviceWatch::~DeviceWatch() { close_all({inotify_fd_, poke_fd_, close_fd_}); }

bool DeviceWatch::arm() {
  bool any = false;
  if (const char *env = getenv("USB_DEVFS_PATH"); env != nullptr && env[0] != '\0') {
    any = watch_tree(inotify_fd_, env);
  }
  for (const char *folder : kDefaultFolders) any = watch_tree(inotify_fd_, folder) || any;
  return any;
}

bool DeviceWatch::wait() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return false;
    // A bus folder that came since the last look is watched from now on.
    const int timeout = arm() ? -1 : kNoFolderRecheckMs;
    struct pollfd fds[3] = {{close_fd_, POLLIN, 0}, {poke_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const int n = poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (closed_.load(std::memory_order_acquire) || fds[0].revents != 0) return false;
    if (fds[1].revents != 0) drain(poke_fd_);
    if (fds[2].revents != 0) drain(inotify_fd_);
    return true;   // also when poll failed: the caller looks again
  }
}

void DeviceWatch::poke() {
  const uint64_t one = 1;
  (void)!write(poke_fd_, &one, sizeof one);
}

void DeviceWatch::close() {
  closed_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)!write(close_fd_, &one, sizeof one);
}

}  // namespace qkp11

// Started with stdin closed under qksim-run: the interposer's connection to
// the daemon must not become standard input, the simulator's descriptors
// must be close-on-exec, and a descriptor number the program takes over is
// left to it. Prints "ok" and exits 0 when all holds, else says what failed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <usb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int fail(const std::string &what) {
  std::printf("%s\n", what.c_str());
  return 1;
}

std::string target_of(int fd) {
  char buf[256];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<int> sockets() {
  std::vector<int> out;
  DIR *d = opendir("/proc/self/fd");
  int own = d ? dirfd(d) : -1;
  for (struct dirent *e; d && (e = readdir(d)) != nullptr;) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != own && target_of(fd).rfind("socket:", 0) == 0) out.push_back(fd);
  }
  if (d) closedir(d);
  return out;
}

// The PID query on the first token, through libusb as the library makes it.
bool pid_query() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  struct usb_bus *bus = usb_get_busses();
  if (!bus || !bus->devices) return false;
  usb_dev_handle *h = usb_open(bus->devices);
  if (!h) return false;
  char frame[64] = {0x46};
  bool ok = usb_control_msg(h, 0x21, 0x09, 0x0300, 0, frame, 64, 5000) == 64 &&
            usb_control_msg(h, 0xA1, 0x01, 0x0300, 0, frame, 64, 5000) == 64 &&
            static_cast<unsigned char>(frame[0]) == 0x8C;
  usb_close(h);
  return ok;
}

}  // namespace

int main() {
  sleep(1);  // reported to the daemon: the interposer connects before anything else is open
  if (fcntl(0, F_GETFD) != -1 || errno != EBADF) return fail("fd 0 was taken: " + target_of(0));
  std::vector<int> socks = sockets();
  if (socks.size() != 1) return fail("expected one connection to the daemon, found " + std::to_string(socks.size()));
  int link = socks[0];
  if (link <= 2 || !(fcntl(link, F_GETFD) & FD_CLOEXEC))
    return fail("the connection is fd " + std::to_string(link) + " and not close-on-exec");

  // The program takes the number over; the interposer must open another
  // connection and leave this descriptor alone.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, link) != link) return fail("cannot take the descriptor over");
  close(null_fd);
  if (!pid_query()) return fail("no exchange with the token after the takeover");
  if (target_of(link) != "/dev/null") return fail("the interposer touched fd " + std::to_string(link));
  for (int fd : sockets())
    if (fd <= 2 || !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) return fail("socket fd " + std::to_string(fd) + " is not private");
  std::printf("ok\n");
  return 0;
}

// The device files of the folder libusb 0.1 reads, as one value to compare:
// the folder is found by libusb's rules, its bus folders and their files are
// listed, and each file's status goes into a digest that does not depend on
// the order of the listing. No device is opened.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "programs/programs.h"

namespace qk::programs {
namespace {

// Where libusb 0.1 looks when USB_DEVFS_PATH names no folder with entries.
constexpr const char *kDefaultFolders[] = {"/dev/bus/usb", "/proc/bus/usb"};

bool hidden(const char *name) { return name[0] == '.'; }

// libusb takes only bus folders whose names end in a digit.
bool bus_name(const char *name) {
  const std::size_t n = std::strlen(name);
  return n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9';
}

// libusb's test of a folder: it holds an entry that does not start with a dot.
bool has_entries(const char *path) {
  DIR *dir = opendir(path);
  if (dir == nullptr) return false;
  bool any = false;
  for (struct dirent *e = readdir(dir); e != nullptr && !any; e = readdir(dir)) any = !hidden(e->d_name);
  closedir(dir);
  return any;
}

// The folder libusb reads, or nullptr.
const char *usb_folder() {
  const char *env = getenv("USB_DEVFS_PATH");
  if (env != nullptr && env[0] != '\0' && has_entries(env)) return env;
  for (const char *path : kDefaultFolders) {
    if (has_entries(path)) return path;
  }
  return nullptr;
}

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnv(uint64_t h, const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// The finaliser of splitmix64: every input bit reaches every output bit, so
// that a sum of the files' values still tells them apart.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t file_value(const char *bus, const char *file, const struct stat &st) {
  uint64_t h = fnv(kFnvOffset, bus, std::strlen(bus) + 1);
  h = fnv(h, file, std::strlen(file) + 1);
  const uint64_t fields[] = {static_cast<uint64_t>(st.st_ino),        static_cast<uint64_t>(st.st_mode),
                             static_cast<uint64_t>(st.st_uid),        static_cast<uint64_t>(st.st_gid),
                             static_cast<uint64_t>(st.st_ctim.tv_sec), static_cast<uint64_t>(st.st_ctim.tv_nsec),
                             static_cast<uint64_t>(st.st_rdev)};
  return mix(fnv(h, fields, sizeof fields));
}

// Adds the files of one bus folder; a folder that vanished meanwhile adds none.
void add_bus(int root, const char *bus, DeviceFolder &out) {
  const int fd = openat(root, bus, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  for (struct dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (hidden(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // just gone
    out.digest += file_value(bus, e->d_name, st);
    ++out.files;
  }
  closedir(dir);
}

}  // namespace

DeviceFolder read_device_folder() {
  DeviceFolder out;
  const char *folder = usb_folder();
  DIR *dir = folder != nullptr ? opendir(folder) : nullptr;
  if (dir == nullptr) {
    out.error = folder != nullptr && errno != 0 ? -errno : -ENOENT;
    return out;
  }
  for (struct dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (!hidden(e->d_name) && bus_name(e->d_name)) add_bus(dirfd(dir), e->d_name, out);
  }
  closedir(dir);
  return out;
}

}  // namespace qk::programs

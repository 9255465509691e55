#include "devfs_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qksim {

namespace {

std::string three_digits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", n);
  return buf;
}

mode_t mode_of(bool read_only) { return read_only ? 0400 : 0600; }

bool make_dir(const std::string &path, std::string &error) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::string DevfsTree::bus_path() const { return root_ + "/" + three_digits(kBus); }

std::string DevfsTree::device_path(int devnum) const { return bus_path() + "/" + three_digits(devnum); }

bool DevfsTree::create(std::string &error) {
  return make_dir(root_, error) && make_dir(bus_path(), error) && staging_.open(staging_path_, true, error);
}

bool DevfsTree::add_device(int devnum, const std::vector<uint8_t> &content, bool read_only, ino_t &inode,
                           std::string &error) {
  const std::string name = three_digits(devnum), path = device_path(devnum);
  if (!staging_.write(name, content.data(), content.size(), error, mode_of(read_only))) return false;
  struct stat st {};
  bool ok = fstatat(staging_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            linkat(staging_.fd(), name.c_str(), AT_FDCWD, path.c_str(), 0) == 0;
  if (!ok) error = path + ": " + std::strerror(errno);
  unlinkat(staging_.fd(), name.c_str(), 0);
  inode = st.st_ino;
  return ok;
}

void DevfsTree::remove_device(int devnum) { unlink(device_path(devnum).c_str()); }

void DevfsTree::set_read_only(int devnum, bool read_only) { chmod(device_path(devnum).c_str(), mode_of(read_only)); }

}  // namespace qksim

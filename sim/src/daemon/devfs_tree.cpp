#include "devfs_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../common/private_file.h"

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

bool DevfsTree::create(std::string &error) { return make_dir(root_, error) && make_dir(bus_path(), error); }

bool DevfsTree::add_device(int devnum, const std::vector<uint8_t> &content, bool read_only, std::string &error) {
  return write_private_file(device_path(devnum), content.data(), content.size(), error, mode_of(read_only));
}

void DevfsTree::remove_device(int devnum) { unlink(device_path(devnum).c_str()); }

void DevfsTree::set_read_only(int devnum, bool read_only) { chmod(device_path(devnum).c_str(), mode_of(read_only)); }

}  // namespace qksim

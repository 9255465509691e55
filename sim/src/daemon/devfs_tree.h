// The usbfs tree that libusb 0.1 scans through USB_DEVFS_PATH: bus folders
// named by number, each holding one file per device whose content is the
// device's descriptors.
//
// The tree changes as the kernel's does, so that a program watching it with
// inotify sees what it would see on a real machine: a device file appears
// whole, at once (IN_CREATE of its name, nothing else in the bus folder), is
// removed when the device goes (IN_DELETE) and changes mode when its access
// changes (IN_ATTRIB, as udev's chmod). It is written in a staging folder
// beside the tree and linked into place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../common/private_file.h"

namespace qksim {

class DevfsTree {
 public:
  // The simulator puts every token on this bus.
  static constexpr int kBus = 1;

  // root: the usbfs root; staging: a folder of the same file system outside it.
  DevfsTree(std::string root, std::string staging) : root_(std::move(root)), staging_path_(std::move(staging)) {}
  // Creates the root and the bus folder (kept even with no device, so that
  // libusb accepts the root as a usbfs).
  bool create(std::string &error);
  // A read-only device file grants no one write access. inode: the file's,
  // which tells it apart from a later one of the same name.
  bool add_device(int devnum, const std::vector<uint8_t> &content, bool read_only, ino_t &inode,
                  std::string &error);
  void remove_device(int devnum);
  void set_read_only(int devnum, bool read_only);
  std::string device_path(int devnum) const;

 private:
  std::string bus_path() const;
  std::string root_, staging_path_;
  PrivateFolder staging_;
};

}  // namespace qksim

// The usbfs tree that libusb 0.1 scans through USB_DEVFS_PATH: bus folders
// named by number, each holding one file per device whose content is the
// device's descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qksim {

class DevfsTree {
 public:
  // The simulator puts every token on this bus.
  static constexpr int kBus = 1;

  explicit DevfsTree(std::string root) : root_(std::move(root)) {}
  // Creates the root and the bus folder (kept even with no device, so that
  // libusb accepts the root as a usbfs).
  bool create(std::string &error);
  // A read-only device file grants no one write access.
  bool add_device(int devnum, const std::vector<uint8_t> &content, bool read_only, std::string &error);
  void remove_device(int devnum);
  void set_read_only(int devnum, bool read_only);
  std::string device_path(int devnum) const;

 private:
  std::string bus_path() const;
  std::string root_;
};

}  // namespace qksim

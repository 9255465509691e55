// The library's table of device I/O on the real libusb 0.1, without the
// simulator, against device files made here: the device records its walk
// gives, and what its open makes of a device file that cannot be opened.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "qk210hid/usb_io.h"
#include "temp_dir.h"

namespace {

// A device descriptor: USB 1.1, one configuration, iProduct 2.
constexpr unsigned char kDeviceDescriptor[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x09, 0x12,
                                                 0x01, 0x00, 0x02, 0x01, 1, 2, 3, 1};

// A usbfs folder of bus folders and device files, read by libusb through
// USB_DEVFS_PATH.
class DeviceFolder {
 public:
  DeviceFolder() { setenv("USB_DEVFS_PATH", dir_.path().c_str(), 1); }
  ~DeviceFolder() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) remove(it->c_str());
  }

  bool ok() const { return dir_.ok(); }

  void add_bus(const std::string &bus) {
    files_.push_back(dir_.path() + "/" + bus);
    ASSERT_EQ(mkdir(files_.back().c_str(), 0700), 0);
  }

  // A device file with kDeviceDescriptor, idVendor and iProduct changed.
  void add_device(const std::string &bus, const std::string &file, uint16_t vendor, uint8_t product_string) {
    unsigned char descriptor[sizeof kDeviceDescriptor];
    std::copy(std::begin(kDeviceDescriptor), std::end(kDeviceDescriptor), descriptor);
    descriptor[8] = static_cast<unsigned char>(vendor & 0xFF);
    descriptor[9] = static_cast<unsigned char>(vendor >> 8);
    descriptor[15] = product_string;
    files_.push_back(path(bus, file));
    const int fd = open(files_.back().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, descriptor, sizeof descriptor), static_cast<ssize_t>(sizeof descriptor));
    close(fd);
  }

  std::string path(const std::string &bus, const std::string &file) const {
    return dir_.path() + "/" + bus + "/" + file;
  }

 private:
  hidtest::TempDir dir_;
  std::vector<std::string> files_;
};

struct Seen {
  std::string bus, device;
  uint16_t vendor, product;
  uint8_t product_string;
  const void *ref;
  friend bool operator==(const Seen &, const Seen &) = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
  return os << s.bus << "/" << s.device << " " << std::hex << s.vendor << ":" << s.product << " iProduct "
            << int(s.product_string);
}

// The table's records of every device of the last scan, in its order.
std::vector<Seen> table_walk() {
  std::vector<Seen> out;
  for (const qk::UsbDevice &d : qk::ScannedDevices()) {
    out.push_back({d.name.bus, d.name.device, d.vendor, d.product, d.product_string, d.ref});
  }
  return out;
}

// The same, read from libusb's own lists.
std::vector<Seen> libusb_walk() {
  std::vector<Seen> out;
  for (struct usb_bus *b = usb_get_busses(); b != nullptr; b = b->next) {
    for (struct usb_device *d = b->devices; d != nullptr; d = d->next) {
      out.push_back({b->dirname, d->filename, d->descriptor.idVendor, d->descriptor.idProduct,
                     d->descriptor.iProduct, d});
    }
  }
  return out;
}

// Every device of every bus, buses without devices passed over, in libusb's
// order, each with its names and identifiers and libusb's record as its
// reference.
TEST(LibusbTable, TheWalkGivesEveryDeviceOfEveryBus) {
  DeviceFolder folder;
  ASSERT_TRUE(folder.ok());
  for (const char *bus : {"001", "002", "003"}) ASSERT_NO_FATAL_FAILURE(folder.add_bus(bus));
  ASSERT_NO_FATAL_FAILURE(folder.add_device("001", "002", 0x1209, 2));
  ASSERT_NO_FATAL_FAILURE(folder.add_device("003", "001", 0x1d6b, 0));
  ASSERT_NO_FATAL_FAILURE(folder.add_device("003", "004", 0x1209, 5));

  qk::usb_io().scan_once();
  const std::vector<Seen> walked = table_walk();
  EXPECT_EQ(walked, libusb_walk());
  ASSERT_EQ(walked.size(), 3u);
  std::vector<std::string> names;
  for (const Seen &s : walked) {
    EXPECT_EQ(s.product, 0x0001) << s;
    names.push_back(s.bus + "/" + s.device);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"001/002", "003/001", "003/004"}));
}

// A device file that libusb's scan lists and that then vanishes (the device
// was pulled out) is a failed open: libusb hands back a handle with -ENOENT
// in place of its descriptor, on which every transfer gave EBADF.
TEST(LibusbTable, ADeviceFileThatCannotBeOpenedIsAFailedOpen) {
  DeviceFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_NO_FATAL_FAILURE(folder.add_bus("001"));
  ASSERT_NO_FATAL_FAILURE(folder.add_device("001", "002", 0x1209, 2));

  qk::usb_io().scan_once();
  qk::UsbDevice dev{};
  ASSERT_TRUE(qk::usb_io().first(&dev));
  EXPECT_STREQ(dev.name.bus, "001");
  EXPECT_STREQ(dev.name.device, "002");
  qk::UsbHandle *h = qk::usb_io().open(dev);
  ASSERT_NE(h, nullptr) << "the file is there";
  EXPECT_GE(qk::usb_io().descriptor(h), 0);
  qk::usb_io().close(h);

  ASSERT_EQ(unlink(folder.path("001", "002").c_str()), 0);
  errno = 0;
  EXPECT_EQ(qk::usb_io().open(dev), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

// The library's table of device I/O on the real libusb 0.1, without the
// simulator: what its open makes of a device file that cannot be opened.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qk210hid/usb_io.h"
#include "temp_dir.h"

namespace {

// A device descriptor: USB 1.1, one configuration.
constexpr unsigned char kDeviceDescriptor[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x09, 0x12,
                                                 0x01, 0x00, 0x02, 0x01, 1, 2, 3, 1};

// A device file that libusb's scan lists and that then vanishes (the device
// was pulled out) is a failed open: libusb hands back a handle with -ENOENT
// in place of its descriptor, on which every transfer gave EBADF.
TEST(LibusbTable, ADeviceFileThatCannotBeOpenedIsAFailedOpen) {
  hidtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string bus = dir.path() + "/001", file = bus + "/002";
  ASSERT_EQ(mkdir(bus.c_str(), 0700), 0);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kDeviceDescriptor, sizeof kDeviceDescriptor), static_cast<ssize_t>(sizeof kDeviceDescriptor));
  close(fd);
  setenv("USB_DEVFS_PATH", dir.path().c_str(), 1);

  struct usb_bus *busses = qk::usb_io().scan_once();
  ASSERT_NE(busses, nullptr);
  struct usb_device *dev = busses->devices;
  ASSERT_NE(dev, nullptr);
  usb_dev_handle *h = qk::usb_io().open(dev);
  ASSERT_NE(h, nullptr) << "the file is there";
  EXPECT_GE(qk::usb_io().descriptor(h), 0);
  qk::usb_io().close(h);

  ASSERT_EQ(unlink(file.c_str()), 0);
  errno = 0;
  EXPECT_EQ(qk::usb_io().open(dev), nullptr);
  EXPECT_EQ(errno, ENOENT);
  rmdir(bus.c_str());
}

}  // namespace

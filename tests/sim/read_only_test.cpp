// A device file the program under test may not write: opening it for
// writing fails with EACCES (also for root), libusb falls back to a
// read-only descriptor, and usbfs refuses every request on that one with
// EPERM. The token hears nothing.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

class ReadOnly : public SimTest {
 protected:
  std::string three_digits(int token) const {
    char name[8];
    std::snprintf(name, sizeof name, "%03u", static_cast<unsigned>(sim_.state(token).devnum));
    return name;
  }
  std::string device_file(int token) const { return sim_.devfs_path() + "/001/" + three_digits(token); }
  // The libusb device of a token, told by its file name (the connect info
  // that gives the device number is refused too).
  struct usb_device *usb_device_of(int token) {
    const std::string name = three_digits(token);
    for (struct usb_device *d : rawusb::find_tokens())
      if (name == d->filename) return d;
    ADD_FAILURE() << "no device file " << name;
    return nullptr;
  }
  int set_report_through_libusb(int token) {
    struct usb_device *d = usb_device_of(token);
    if (!d) return 0;
    usb_dev_handle *h = usb_open(d);
    if (!h) return 0;
    Frame f = command(0x46);
    int rc = usb_control_msg(h, 0x21, 0x09, 0x0300, 0, reinterpret_cast<char *>(f.data()), 64, 5000);
    usb_close(h);
    return rc;
  }
};

TEST_F(ReadOnly, WritingOpenIsRefusedAndEveryRequestFailsWithEperm) {
  sim_.set_read_only(kQK10, true);
  errno = 0;
  EXPECT_EQ(::open(device_file(kQK10).c_str(), O_RDWR | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EACCES);
  int fd = ::open(device_file(kQK10).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "the descriptors stay readable";
  usbdevfs_connectinfo info{};
  EXPECT_EQ(ioctl(fd, USBDEVFS_CONNECTINFO, &info), -1);
  EXPECT_EQ(errno, EPERM);
  unsigned int interface = 0;
  EXPECT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface), -1);
  EXPECT_EQ(errno, EPERM);
  close(fd);

  EXPECT_EQ(set_report_through_libusb(kQK10), -EPERM) << "libusb passes the refusal on";
  EXPECT_TRUE(sim_.frames(kQK10).empty());
  EXPECT_EQ(set_report_through_libusb(kQK210), 64) << "the other token is not touched";

  sim_.set_read_only(kQK10, false);
  EXPECT_EQ(set_report_through_libusb(kQK10), 64);
}

TEST_F(ReadOnly, OpenDescriptorsKeepTheirAccess) {
  auto writable = open(kQK10);
  ASSERT_TRUE(writable);
  sim_.set_read_only(kQK10, true);
  Frame a;
  EXPECT_EQ(writable->exchange(command(0x46), a), 64) << "opened before: still writable";
  EXPECT_EQ(set_report_through_libusb(kQK10), -EPERM);
}

TEST_F(ReadOnly, UnplugAndPowerCycleKeepTheSetting) {
  sim_.set_read_only(kQK10, true);
  sim_.unplug(kQK10);
  sim_.plug(kQK10);
  EXPECT_EQ(set_report_through_libusb(kQK10), -EPERM);
  sim_.power_cycle(kQK10);
  EXPECT_EQ(set_report_through_libusb(kQK10), -EPERM);
}

TEST(ReadOnlySpec, TokenDescribedReadOnlyStartsSo) {
  qksim::TokenSpec desc;
  desc.model = qksim::Model::QK10;
  desc.read_only = true;
  qksim::Simulator sim({desc});
  std::string file = sim.devfs_path() + "/001/002";
  EXPECT_EQ(::open(file.c_str(), O_WRONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::openat(AT_FDCWD, file.c_str(), O_RDWR | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EACCES);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
}

}  // namespace
}  // namespace simtest

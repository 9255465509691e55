// Plug, unplug, power cycles and access changes seen in the device folder
// libusb reads, through inotify as a program watching for hotplug sees them
// on a real machine: a device file appears whole under the next free device
// number and goes when the device goes.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

// Every change of a folder's entries and of their content or mode (libusb
// opens the files for writing, so their closes are no change).
constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

std::string event_text(uint32_t mask, const char *name) {
  const char *what = mask & IN_CREATE    ? "create"
                     : mask & IN_DELETE  ? "delete"
                     : mask & IN_ATTRIB  ? "attrib"
                     : mask & IN_MODIFY  ? "modify"
                     : mask & IN_MOVED_TO   ? "moved-to"
                     : mask & IN_MOVED_FROM ? "moved-from"
                                            : "other";
  return std::string(what) + " " + name;
}

class Watch {
 public:
  explicit Watch(const std::string &folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), kChanges), 0) << folder;
  }
  ~Watch() { close(fd_); }
  int fd() const { return fd_; }

  // The events queued so far, as "create 004" and so on.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        out.push_back(event_text(e->mask, e->len ? e->name : ""));
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
};

std::string name_of(int devnum) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", devnum);
  return buf;
}

class Hotplug : public SimTest {
 protected:
  std::string bus_folder() const {
    const char *root = std::getenv("USB_DEVFS_PATH");
    EXPECT_TRUE(root && sim_.devfs_path() == root) << "the folder libusb reads";
    return std::string(root ? root : "") + "/001";
  }
  int devnum(int token) const { return sim_.state(token).devnum; }
  // The device files libusb's scan finds, sorted.
  std::vector<std::string> scanned() {
    std::vector<std::string> names;
    for (struct usb_device *d : rawusb::find_tokens()) names.push_back(d->filename);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Hotplug, TheDeviceFolderChangesAsTheKernelShowsIt) {
  Watch watch(bus_folder());
  struct Step {
    const char *what;
    std::function<void()> act;
    std::vector<std::string> events;
    std::vector<std::string> files;  // as libusb finds them afterwards
  };
  const Step steps[] = {
      {"unplug", [&] { sim_.unplug(kQK10); }, {"delete 003"}, {"002"}},
      {"unplug again", [&] { sim_.unplug(kQK10); }, {}, {"002"}},
      {"plug: the next device number", [&] { sim_.plug(kQK10); }, {"create 004"}, {"002", "004"}},
      {"plug again", [&] { sim_.plug(kQK10); }, {}, {"002", "004"}},
      {"power cycle: gone, back as a new device", [&] { sim_.power_cycle(kQK210); },
       {"delete 002", "create 005"}, {"004", "005"}},
      {"read-only", [&] { sim_.set_read_only(kQK10, true); }, {"attrib 004"}, {"004", "005"}},
      {"writable", [&] { sim_.set_read_only(kQK10, false); }, {"attrib 004"}, {"004", "005"}},
      {"unplug while a command is taken",
       [&] {
         sim_.unplug_after(kQK10, 0);
         auto dev = open(kQK10);
         ASSERT_TRUE(dev);
         Frame a;
         EXPECT_EQ(dev->exchange(command(0x46), a), -ENODEV);
       },
       {"delete 004"}, {"005"}},
      {"power cycle while unplugged: it comes back", [&] { sim_.power_cycle(kQK10); }, {"create 006"},
       {"005", "006"}},
  };
  for (const Step &s : steps) {
    s.act();
    // The simulator changes the folder before it answers the request.
    EXPECT_EQ(watch.take(), s.events) << s.what;
    EXPECT_EQ(scanned(), s.files) << s.what;
  }
  EXPECT_EQ(name_of(devnum(kQK210)), "005");
  EXPECT_EQ(name_of(devnum(kQK10)), "006");
}

TEST_F(Hotplug, AWatcherSleepsUntilTheChange) {
  Watch watch(bus_folder());
  sim_.unplug(kQK10);
  watch.take();
  std::thread plugger([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim_.plug(kQK10);
  });
  pollfd p{watch.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1) << "woken by the plug";
  plugger.join();
  EXPECT_EQ(watch.take(), (std::vector<std::string>{"create " + name_of(devnum(kQK10))}));
}

// Device numbers as the kernel gives them: the next free one after the
// last one given, round after 127, passing over numbers in use.
TEST_F(Hotplug, DeviceNumbersGoRoundAndPassOverNumbersInUse) {
  std::vector<int> given, expected;
  for (int n = 4; n <= 127; ++n) expected.push_back(n);
  expected.insert(expected.end(), {3, 4});  // 2 belongs to the other token
  for (size_t i = 0; i < expected.size(); ++i) {
    sim_.unplug(kQK10);
    sim_.plug(kQK10);
    given.push_back(devnum(kQK10));
  }
  EXPECT_EQ(given, expected);
  EXPECT_EQ(devnum(kQK210), 2);
}

// A transfer on a device that went never reaches the one that later takes
// its number: the slow answer waits while the token is power-cycled until
// it is back under the same number.
TEST_F(Hotplug, ATransferInFlightNeverReachesTheNextDeviceOfItsNumber) {
  auto dev = open(kQK10);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->set_report(command(0x46)), 64);
  const int first = devnum(kQK10);
  sim_.delay_answers(kQK10, 2000);
  int got = 0;
  std::thread fetch([&] {
    Frame a;
    got = dev->get_report(a);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fetch reaches the simulator
  int cycles = 0;
  do {
    sim_.power_cycle(kQK10);
  } while (devnum(kQK10) != first && ++cycles < 200);
  ASSERT_EQ(devnum(kQK10), first);
  fetch.join();
  EXPECT_EQ(got, -ENODEV);
  sim_.delay_answers(kQK10, 0);
  auto again = open(kQK10);
  ASSERT_TRUE(again);
  Frame a;
  EXPECT_EQ(again->exchange(command(0x46), a), 64);
}

}  // namespace
}  // namespace simtest

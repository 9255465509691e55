// Which simulated device file a descriptor refers to. Read from
// /proc/self/fd each time, so nothing is kept per descriptor (fork and thread
// safe).
#pragma once

namespace qksim::preload {

struct Location {
  int bus, devnum;
};

// Other: not below USB_DEVFS_PATH. Unplugged: a device file since removed.
enum class Owner { Other, Simulated, Unplugged };

Owner owner_of(int fd, Location &loc);

}  // namespace qksim::preload

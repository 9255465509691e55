// The versions a bug report needs: qktool and the library built into it,
// libusb (as built against and the file loaded), OpenSSL and the kernel.
#pragma once

#include <string>

#include "json_output.h"

namespace qktool {

struct SystemVersions {
  std::string qktool;
  std::string library;
  std::string libusb;
  std::string openssl;
  std::string kernel;
  std::string device_folder;  // $USB_DEVFS_PATH when set (the simulator sets it), else empty
  bool simulator = false;     // QKSIM_SOCKET is set: the tokens are simulated

  std::string text() const;
  JsonObject json() const;
};

SystemVersions system_versions();

}  // namespace qktool

/*
 * Gathers version strings from the build's macros, the running process, OpenSSL and the kernel
 * into one SystemVersions, which then renders itself as text or JSON. Nothing here fails: what
 * cannot be found out becomes "unknown" or is left out.
 */
#include "system_versions.h"

#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <openssl/crypto.h>

#include <cstring>

#if !defined(QKTOOL_VERSION) || !defined(QKTOOL_LIBUSB_VERSION)
#error "the build names qktool's version and the libusb it was built against"
#endif

namespace qktool {
namespace {

// The file name of the libusb loaded into this process, its version suffix
// included ("libusb-0.1.so.4.4.4"), or empty.
std::string loaded_libusb() {
  std::string found;
  // Walks the objects loaded into the process; returning 1 from the callback ends the walk at the
  // first match, 0 goes on.
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *out) {
        const char *name = info->dlpi_name;
        if (name == nullptr || std::strstr(name, "/libusb") == nullptr) return 0;
        char real[PATH_MAX];
        // The loader often knows the library by a symbolic link such as libusb-0.1.so.4; resolving
        // it gives the file name with the full version. If that fails, the loader's name is used.
        const char *path = realpath(name, real) != nullptr ? real : name;
        *static_cast<std::string *>(out) = std::strrchr(path, '/') + 1;
        return 1;
      },
      &found);
  return found;
}

std::string kernel() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

}  // namespace

SystemVersions system_versions() {
  SystemVersions v;
  v.qktool = QKTOOL_VERSION;
  v.library = "qktoken " QKTOOL_VERSION " (built into qktool)";
  const std::string loaded = loaded_libusb();
  v.libusb = "built against " QKTOOL_LIBUSB_VERSION + (loaded.empty() ? std::string() : ", loaded " + loaded);
  v.openssl = OpenSSL_version(OPENSSL_VERSION);
  v.kernel = kernel();
  const char *folder = getenv("USB_DEVFS_PATH");
  if (folder != nullptr) v.device_folder = folder;
  // Being set is enough, even to an empty value.
  v.simulator = getenv("QKSIM_SOCKET") != nullptr;
  return v;
}

std::string SystemVersions::text() const {
  std::string t = "qktool " + qktool + "; library " + library + "\nlibusb " + libusb + "; " + openssl +
                  "\nkernel " + kernel + "\n";
  if (!device_folder.empty()) t += "USB_DEVFS_PATH " + device_folder + "\n";
  if (simulator) t += "simulated tokens (QKSIM_SOCKET is set)\n";
  return t;
}

JsonObject SystemVersions::json() const {
  JsonObject o;
  o.add("qktool", qktool).add("library", library).add("libusb", libusb).add("openssl", openssl);
  o.add("kernel", kernel).add_bool("simulator", simulator);
  // The key is there in either case, null when no folder is set, so that readers of the JSON find
  // the same keys every time.
  if (device_folder.empty()) {
    o.add_null("usb_devfs_path");
  } else {
    o.add("usb_devfs_path", device_folder);
  }
  return o;
}

}  // namespace qktool

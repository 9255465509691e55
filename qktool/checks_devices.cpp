// The tokens as the system shows them: the device files with the tokens'
// USB identifiers in the folder libusb reads and whether this user may
// write them, the udev rule, each device's state as the discovery finds it
// (two exchanges per device: the key exchange and the PID query, and the
// serial number and version of a usable token; nothing that changes it), and
// the transport key that QK210 tokens need.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "doctor_checks.h"
#include "exit_status.h"
#include "library_settings.h"
#include "programs/login_marks.h"
#include "token_listing.h"
#include "udev_rules.h"

namespace qktool::doctor {
namespace {

namespace lib = qkcommon::library_settings;

// The start of a device descriptor (USB 2.0, 9.6.1).
constexpr std::size_t kDescriptorSize = 18;
constexpr unsigned char kDeviceDescriptor = 1;
constexpr std::size_t kVendorAt = 8, kProductAt = 10;

bool has_entries(const char *folder) {
  DIR *dir = opendir(folder);
  if (dir == nullptr) return false;
  bool any = false;
  while (const dirent *e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) any = true;
  }
  closedir(dir);
  return any;
}

// The folder as libusb 0.1 takes it: $USB_DEVFS_PATH when that folder holds
// anything, else /dev/bus/usb, else /proc/bus/usb.
std::string device_root() {
  const char *env = getenv("USB_DEVFS_PATH");
  if (env != nullptr && env[0] != '\0' && has_entries(env)) return env;
  if (has_entries("/dev/bus/usb")) return "/dev/bus/usb";
  return "/proc/bus/usb";
}

std::vector<std::string> entries(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    // Bus folders and device files are numbered.
    if (!name.empty() && name.back() >= '0' && name.back() <= '9') names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

unsigned le16(const unsigned char *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

// A device file whose descriptor names the tokens' identifiers. Reading it
// needs no write access and sends the device nothing.
bool is_token_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char d[kDescriptorSize] = {};
  const bool whole = read(fd, d, sizeof d) == static_cast<ssize_t>(sizeof d);
  close(fd);
  return whole && d[1] == kDeviceDescriptor && le16(d + kVendorAt) == QK_VendorID &&
         le16(d + kProductAt) == QK_ProductID;
}

// Whether this user may open it as libusb does, for reading and writing.
int open_error(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

std::vector<DeviceFile> token_files(const std::string &root) {
  std::vector<DeviceFile> files;
  for (const std::string &bus : entries(root)) {
    for (const std::string &name : entries(root + "/" + bus)) {
      DeviceFile f{bus, name, root + "/" + bus + "/" + name};
      if (stat(f.path.c_str(), &f.st) != 0 || !is_token_file(f.path)) continue;
      f.open_error = open_error(f.path);
      files.push_back(std::move(f));
    }
  }
  return files;
}

std::string groups_text() {
  std::string text;
  for (const std::string &g : session_groups()) text += (text.empty() ? "" : " ") + g;
  return text;
}

Finding access_finding(const DeviceFile &file, const UdevRule &rule) {
  Finding f{"device-access", file.path};
  f.facts = file_facts(file.path, &file.st);
  f.facts.add("device", file.bus + "/" + file.name).add_bool("writable", file.open_error == 0);
  const std::string seen = "(" + owner_text(file.st) + ", mode " + mode_text(file.st.st_mode) + ")";
  if (file.open_error == 0) {
    f.what = "this user may read and write it " + seen;
    return f;
  }
  f.verdict = Verdict::kFault;
  f.what = "this user (" + user_name() + ", groups " + groups_text() + ") may not open it for writing " + seen +
           ": " + std::strerror(file.open_error) + "; the library passes the token over";
  f.mend = access_mend(rule, file);
  return f;
}

// Whether a program of ours died between its login to the token and the
// reset (its mark outlives it). Only while nobody holds the lock: inside a
// transaction the mark is its holder's.
bool login_left_behind(const qk_token_info &info) {
  const int bus = std::atoi(info.bus), device = std::atoi(info.device);
  bool set = false;
  return bus > 0 && device > 0 && qk::programs::read_mark(qk::programs::mark_index(bus, device), &set) == 0 && set;
}

Finding token_finding(const qk_token_info &info) {
  Finding f{"token", device_path(info)};
  f.facts = device_json(info);
  std::string what = info.model == QK_MODEL_UNKNOWN ? "a device" : model_name(info.model);
  if (info.have & QK_INFO_PID) what += ", PID " + pid_text(info);
  if (info.have & QK_INFO_SERIAL) what += ", serial " + serial_text(info);
  if (info.have & QK_INFO_VERSION) what += ", version " + version_text(info);
  const bool left = login_left_behind(info);
  f.facts.add_bool("login_left_behind", left);
  if (info.state == QK_TOKEN_USABLE && left) {
    f.verdict = Verdict::kFault;
    f.what = what + ": usable, but a program of ours ended while logged in to it, so any program that can open "
                    "the device may use that login without a PIN until the token is logged off";
    f.mend = "run any qktool command on it, which logs the token off first: qktool serial --pid " + pid_text(info) +
             ((info.have & QK_INFO_SERIAL) ? " --serial " + serial_text(info) : std::string());
    return f;
  }
  if (info.state == QK_TOKEN_USABLE) {
    f.what = what + ": usable";
    return f;
  }
  f.verdict = info.state == QK_TOKEN_NO_PRODUCT_STRING ? Verdict::kInfo : Verdict::kFault;
  f.what = what + ": " + state_reason(info);
  f.mend = next_step_of_state(info);
  return f;
}

void ask_tokens(Context &ctx, Report &report) {
  if (ctx.lock_busy) {
    report.add({"token", "every device", Verdict::kInfo, "not asked, since the tokens' lock is held (see 'lock')"});
    return;
  }
  try {
    ctx.tokens = list_devices();
  } catch (const Failure &e) {
    report.add({"token", "every device", Verdict::kFault, std::string("the tokens could not be asked: ") + e.what(),
                e.next_step()});
    return;
  }
  for (const qk_token_info &info : *ctx.tokens) report.add(token_finding(info));
}

bool any_in_state(const Context &ctx, int state, std::string *device) {
  if (!ctx.tokens) return false;
  for (const qk_token_info &info : *ctx.tokens) {
    if (info.model == QK_MODEL_QK210 && info.state == state) {
      if (device != nullptr) *device = device_path(info);
      return true;
    }
  }
  return false;
}

// Whether the key is there and, where a QK210 could try it, right. The key
// itself is never read into anything that is printed.
Finding transport_key_finding(const Context &ctx) {
  const LibrarySettings &s = ctx.library;
  Finding f{"transport-key", s.path};
  const bool set = (s.present & lib::kTransportKey) != 0;
  f.facts.add_bool("set", set);
  std::string device;
  if (any_in_state(ctx, QK_TOKEN_KEY_MISMATCH, &device)) {
    f.verdict = Verdict::kFault;
    f.what = "set, but the QK210 at " + device + " cannot decode our frames under it";
    f.mend = "the transport_key in " + s.path + " must be the key the tokens were given (sudoedit " + s.path + ")";
  } else if (any_in_state(ctx, QK_TOKEN_NO_TRANSPORT_KEY, &device)) {
    f.verdict = Verdict::kFault;
    f.what = (s.fault ? "not read, since the library refuses its settings file" : std::string("not set")) +
             ": the QK210 at " + device + " cannot be used";
    f.mend = s.fault ? "mend the settings file first (see 'library-settings')"
                     : "add the line 'transport_key = <the tokens' key: 32 hexadecimal digits>' to " + s.path;
  } else if (set) {
    f.what = "set (32 hexadecimal digits, not shown)" +
             std::string(any_in_state(ctx, QK_TOKEN_USABLE, &device) ? "; the QK210 at " + device + " accepts it"
                                                                      : "; no QK210 present to try it on");
  } else {
    f.verdict = Verdict::kInfo;
    f.what = "not set: QK10 tokens need none, QK210 tokens are not found without it";
  }
  return f;
}

}  // namespace

void find_device_files(Context &ctx) {
  ctx.device_root = device_root();
  ctx.device_files = token_files(ctx.device_root);
}

void check_devices(Context &ctx, Report &report) {
  const UdevRule rule = find_udev_rule();
  bool any_without_access = false;
  for (const DeviceFile &file : ctx.device_files) {
    report.add(access_finding(file, rule));
    any_without_access = any_without_access || file.open_error != 0;
  }
  if (ctx.device_files.empty()) {
    report.add({"device-access", ctx.device_root, Verdict::kInfo,
                "no device file with the tokens' USB identifiers here: plug a token in"});
  }
  report.add(udev_finding(rule, any_without_access));
  ask_tokens(ctx, report);
  report.add(transport_key_finding(ctx));
}

}  // namespace qktool::doctor

// The doctor's checks, one file per concern: the settings files
// (checks_settings.cpp), the tokens' locks (checks_lock.cpp), the device
// files, the udev rule, the tokens and the transport key
// (checks_devices.cpp), and the PKCS#11 module (checks_module.cpp). None
// sends the token anything that changes it, and none needs a PIN.
#pragma once

#include <qktoken.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "doctor_report.h"
#include "settings_file.h"

namespace qktool::doctor {

// The library's settings as its own reader takes them (values never kept).
struct LibrarySettings {
  std::string path;
  bool found = false;
  qkcommon::settings::Fault fault;
  std::string message;   // "<path>:<line>:<column>: ..."; empty when accepted
  unsigned present = 0;  // the library_settings bits of the values set
  int lock_timeout = 0;  // seconds
  bool token_scope = false;  // lock_scope = token
};

// One file of the folder libusb reads whose device descriptor has the
// tokens' USB identifiers.
struct DeviceFile {
  std::string bus, name;  // "001", "004"
  std::string path;
  struct stat st {};
  int open_error = 0;     // errno of an open for reading and writing; 0: it opens
};

// What the checks learn and later checks use.
struct Context {
  LibrarySettings library;
  std::string device_root;           // the folder libusb reads
  std::vector<DeviceFile> device_files;
  bool lock_busy = false;            // the lock was held: the tokens were not asked
  std::optional<std::vector<qk_token_info>> tokens;  // the discovery's devices
  std::string module_option;         // --module, or empty
};

// The library's and qktool's settings files.
void check_settings(Context &ctx, Report &report);
// The device files with the tokens' USB identifiers, for the checks after.
void find_device_files(Context &ctx);
// The locks of the tokens: the machine-wide one (System V semaphore, IPC key
// 210), or with lock_scope = token each token's own.
void check_lock(Context &ctx, Report &report);
// Device files, the udev rule, each device's state and the transport key.
void check_devices(Context &ctx, Report &report);
// The PKCS#11 module: its settings, p11-kit, ssh-agent.
void check_module(Context &ctx, Report &report);

// "alice:plugdev" of a file, by name where the system knows one.
std::string owner_text(uid_t uid, gid_t gid);
inline std::string owner_text(const struct stat &st) { return owner_text(st.st_uid, st.st_gid); }
std::string group_name(gid_t gid);
// "0640"
std::string mode_text(mode_t mode);
// The facts of a file for the JSON output: path, exists, and its owner,
// group and mode when it exists.
JsonObject file_facts(const std::string &path, const struct stat *st);
// The user running qktool, by name where known.
std::string user_name();

// What to do about a settings file the reader refused, or empty.
std::string settings_mend(const std::string &path, const qkcommon::settings::Fault &fault);

}  // namespace qktool::doctor

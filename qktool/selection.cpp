#include "selection.h"

#include <qktoken.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "data_io.h"
#include "exit_status.h"
#include "settings.h"
#include "token_listing.h"

namespace qktool {
namespace {

constexpr std::size_t kPidBytes = 4;
constexpr std::size_t kSerialBytes = 8;

std::string usb_ids() {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(QK_VendorID),
                static_cast<unsigned>(QK_ProductID));
  return ids;
}

std::string device_line(const qk_token_info &info) {
  return "\n  " + device_path(info) + " " + model_name(info.model) + ": " +
         (info.state == QK_TOKEN_USABLE ? "usable, PID " + pid_text(info) : state_reason(info));
}

// The devices that could not be asked their PID, one line each with why:
// the token wanted may be among them. Empty when there are none.
std::string unusable_lines(const std::vector<qk_token_info> &devices) {
  std::string lines;
  for (const qk_token_info &info : devices) {
    if (info.state != QK_TOKEN_USABLE) lines += device_line(info);
  }
  return lines.empty() ? "" : "\ndevices that could not be asked:" + lines;
}

// How to set the PID once: the settings folder may not be there yet.
[[noreturn]] void no_pid_given(const std::string &settings_path) {
  const std::string path = settings_path.empty() ? "~/.config/qktool.conf" : settings_path;
  const std::string folder = path.substr(0, path.rfind('/'));
  struct stat st {};
  const bool have_folder = settings_path.empty() || stat(folder.c_str(), &st) == 0;
  throw Failure(kExitUsage, "no PID given: use --pid HEX or set 'pid' in " + path,
                "'qktool list' shows the tokens' PIDs; to set one: " +
                    (have_folder ? std::string() : "mkdir -p " + folder + " && ") + "echo 'pid = <PID>' >> " + path);
}

// Nothing answered to the PID: the list of devices tells why.
[[noreturn]] void explain_none_found(const std::string &pid) {
  const std::vector<qk_token_info> devices = list_devices();
  if (devices.empty()) {
    throw Failure(kExitNoToken, "no token found: no USB device with the tokens' identifiers " + usb_ids(),
                  "plug the token in; 'qktool list' shows the devices seen");
  }
  std::string message = "no token with PID " + pid + " found; the devices seen:";
  for (const qk_token_info &info : devices) message += device_line(info);
  std::string step = next_step_of_states(devices);
  if (step.empty()) step = "give the PID of one of them with --pid";
  throw Failure(kExitNoToken, message, step);
}

int find_tokens(const std::string &pid) {
  int count = 0;
  const int rc = qk_FindToken(pid.c_str(), &count);
  // The semaphore stopped the walk: that is no answer about the tokens, and
  // listing them would only wait as long again.
  if (rc == -ETIMEDOUT || rc == -EACCES) check(rc, "finding the tokens");
  // Otherwise the result is that of the last probe; the count tells what was
  // found.
  if (count == 0) explain_none_found(pid);
  return count;
}

// The serial number of the index-th token found, or why it has none.
std::string serial_of(const std::string &pid, int index, bool *ok) {
  int handle = -1;
  *ok = false;
  int rc = qk_OpenToken(&handle, pid.c_str(), index);
  if (rc != QK_OK) return "cannot be opened: " + code_text(rc);
  unsigned char serial[kSerialBytes] = {};
  rc = qk_GetSN(handle, serial);
  qk_CloseToken(handle);
  if (rc != QK_OK) return "serial number unknown: " + code_text(rc);
  *ok = true;
  return to_hex(serial, sizeof serial);
}

std::string token_lines(const std::string &pid, int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    bool ok = false;
    lines += "\n  --token " + std::to_string(i) + "  serial " + serial_of(pid, i, &ok);
  }
  return lines;
}

int parse_index(const std::string &text) {
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > 1000) usage_error("--token must be a number from 1");
    n = n * 10 + (c - '0');
  }
  if (text.empty() || n < 1) usage_error("--token must be a number from 1");
  return n;
}

// The token chosen is not among those found: the tokens found, and the
// devices that could not be asked with their reasons. The list must come
// after the tokens' lines, since it closes every token of the process.
[[noreturn]] void explain_not_among(const std::string &message, const std::string &pid, int count) {
  const std::string found = token_lines(pid, count);
  const std::vector<qk_token_info> devices = list_devices();
  std::string step = next_step_of_states(devices);
  if (step.empty()) step = "'qktool list' shows every device with its PID and serial number";
  throw Failure(kExitNoToken, message + found + unusable_lines(devices), step);
}

// A serial number not among the tokens with the PID may be that of a
// token with another PID, or of a device that could not be asked.
[[noreturn]] void explain_serial_not_found(const std::string &wanted_hex, const std::string &pid, int count) {
  const std::string message = "no token with serial " + wanted_hex + " among the " + std::to_string(count) +
                              " with PID " + pid + ":";
  const std::string found = token_lines(pid, count);
  const std::vector<qk_token_info> devices = list_devices();
  for (const qk_token_info &info : devices) {
    if (serial_text(info) != wanted_hex) continue;
    if (info.state == QK_TOKEN_USABLE) {
      throw Failure(kExitNoToken, "the token with serial " + wanted_hex + " (" + device_path(info) + ") has PID " +
                                      pid_text(info) + ", not " + pid,
                    "choose it with --pid " + pid_text(info));
    }
    throw Failure(kExitNoToken, "the token with serial " + wanted_hex + " (" + device_path(info) +
                                    ") cannot be used: " + state_reason(info),
                  next_step_of_state(info));
  }
  std::string step = next_step_of_states(devices);
  if (step.empty()) step = "'qktool list' shows every device with its PID and serial number";
  throw Failure(kExitNoToken, message + found + unusable_lines(devices), step);
}

int by_serial(const std::string &wanted_text, const std::string &pid, int count) {
  unsigned char wanted[kSerialBytes];
  if (!from_hex(wanted_text, wanted, sizeof wanted)) {
    usage_error("--serial must be 16 hexadecimal digits");
  }
  const std::string wanted_hex = to_hex(wanted, sizeof wanted);
  for (int i = 1; i <= count; ++i) {
    bool ok = false;
    if (serial_of(pid, i, &ok) == wanted_hex && ok) return i;
  }
  explain_serial_not_found(wanted_hex, pid, count);
}

int choose(const Invocation &inv, const std::string &pid, int count) {
  if (inv.has(Opt::kToken) && inv.has(Opt::kSerial)) usage_error("give --token or --serial, not both");
  if (const std::string *n = inv.value(Opt::kToken)) {
    const int index = parse_index(*n);
    if (index > count) {
      explain_not_among("there is no token " + *n + ": " + std::to_string(count) + " found with PID " + pid + ":",
                        pid, count);
    }
    return index;
  }
  if (const std::string *serial = inv.value(Opt::kSerial)) return by_serial(*serial, pid, count);
  if (count == 1) return 1;
  usage_error(std::to_string(count) + " tokens with PID " + pid +
              "; choose one with --token N or --serial HEX:" + token_lines(pid, count));
}

}  // namespace

OpenedToken::~OpenedToken() {
  if (handle_ >= 0) qk_CloseToken(handle_);
}

std::string chosen_pid(const Invocation &inv) {
  unsigned char bytes[kPidBytes];
  if (const std::string *pid = inv.value(Opt::kPid)) {
    if (!from_hex(*pid, bytes, sizeof bytes)) usage_error("--pid must be 8 hexadecimal digits");
    return to_hex(bytes, sizeof bytes);
  }
  const ToolSettings settings = load_settings();
  if (!settings.pid) no_pid_given(settings.path);
  from_hex(*settings.pid, bytes, sizeof bytes);
  return to_hex(bytes, sizeof bytes);
}

OpenedToken open_selected(const Invocation &inv) {
  const std::string pid = chosen_pid(inv);
  const int count = find_tokens(pid);
  const int index = choose(inv, pid, count);
  int handle = -1;
  check(qk_OpenToken(&handle, pid.c_str(), index), "opening the token");
  return OpenedToken(handle, pid);
}

}  // namespace qktool

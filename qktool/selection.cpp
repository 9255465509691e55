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

using qk::programs::Device;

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

std::vector<qk_token_info> infos(const std::vector<Device> &devices) {
  std::vector<qk_token_info> out;
  for (const Device &d : devices) out.push_back(d.info);
  return out;
}

// One discovery, and the tokens with the PID among its devices in bus
// order: --token N counts them from 1. Tokens not handed on are closed
// again, without a log-off, when it goes.
class Found {
 public:
  Found(const std::string &pid, unsigned facts) : pid_(pid) { rediscover(facts); }
  ~Found() {
    for (const Device &d : devices_) {
      if (d.handle >= 0 && d.handle != kept_) qk::programs::close_quietly(d.handle);
    }
  }
  Found(const Found &) = delete;
  Found &operator=(const Found &) = delete;

  // The open tokens stay open; facts not read before are read now.
  void rediscover(unsigned facts) {
    devices_ = discover(facts);
    tokens_.clear();
    for (const Device &d : devices_) {
      if (d.handle >= 0 && pid_text(d.info) == pid_) tokens_.push_back(&d);
    }
  }

  const std::string &pid() const { return pid_; }
  int count() const { return static_cast<int>(tokens_.size()); }
  const Device &token(int n) const { return *tokens_[static_cast<std::size_t>(n - 1)]; }
  const std::vector<Device> &devices() const { return devices_; }
  OpenedToken open(int n) {
    kept_ = token(n).handle;
    return OpenedToken(kept_, pid_, token(n).info);
  }

 private:
  std::string pid_;
  std::vector<Device> devices_;
  std::vector<const Device *> tokens_;
  int kept_ = -1;
};

// The devices that could not be asked their PID, one line each with why:
// the token wanted may be among them. Empty when there are none.
std::string unusable_lines(const std::vector<Device> &devices) {
  std::string lines;
  for (const Device &d : devices) {
    if (d.info.state != QK_TOKEN_USABLE) lines += device_line(d.info);
  }
  return lines.empty() ? "" : "\ndevices that could not be asked:" + lines;
}

std::string steps_or(const std::vector<Device> &devices, const std::string &otherwise) {
  const std::string step = next_step_of_states(infos(devices));
  return step.empty() ? otherwise : step;
}

constexpr char kSeeTheList[] = "'qktool list' shows every device with its PID and serial number";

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

// Nothing answered to the PID: the devices seen tell why.
[[noreturn]] void explain_none_found(const Found &found) {
  if (found.devices().empty()) {
    throw Failure(kExitNoToken, "no token found: no USB device with the tokens' identifiers " + usb_ids(),
                  "plug the token in; 'qktool list' shows the devices seen");
  }
  std::string message = "no token with PID " + found.pid() + " found; the devices seen:";
  for (const Device &d : found.devices()) message += device_line(d.info);
  throw Failure(kExitNoToken, message, steps_or(found.devices(), "give the PID of one of them with --pid"));
}

// The tokens found, a line each with its serial number.
std::string token_lines(Found &found) {
  found.rediscover(qk::programs::kSerial);
  std::string lines;
  for (int i = 1; i <= found.count(); ++i) {
    const qk_token_info &info = found.token(i).info;
    lines += "\n  --token " + std::to_string(i) + "  serial " +
             ((info.have & QK_INFO_SERIAL) ? serial_text(info) : std::string("unknown"));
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
// devices that could not be asked with their reasons.
[[noreturn]] void explain_not_among(const std::string &message, Found &found) {
  const std::string lines = token_lines(found);
  throw Failure(kExitNoToken, message + lines + unusable_lines(found.devices()),
                steps_or(found.devices(), kSeeTheList));
}

// A serial number not among the tokens with the PID may be that of a
// token with another PID, or of a device that could not be asked.
[[noreturn]] void explain_serial_not_found(const std::string &wanted_hex, Found &found) {
  for (const Device &d : found.devices()) {
    if (serial_text(d.info) != wanted_hex) continue;
    const std::string which = "the token with serial " + wanted_hex + " (" + device_path(d.info) + ")";
    if (d.info.state == QK_TOKEN_USABLE) {
      throw Failure(kExitNoToken, which + " has PID " + pid_text(d.info) + ", not " + found.pid(),
                    "choose it with --pid " + pid_text(d.info));
    }
    throw Failure(kExitNoToken, which + " cannot be used: " + state_reason(d.info), next_step_of_state(d.info));
  }
  explain_not_among("no token with serial " + wanted_hex + " among the " + std::to_string(found.count()) +
                        " with PID " + found.pid() + ":",
                    found);
}

int by_serial(const std::string &wanted_text, Found &found) {
  unsigned char wanted[kSerialBytes];
  if (!from_hex(wanted_text, wanted, sizeof wanted)) {
    usage_error("--serial must be 16 hexadecimal digits");
  }
  const std::string wanted_hex = to_hex(wanted, sizeof wanted);
  for (int i = 1; i <= found.count(); ++i) {
    if (serial_text(found.token(i).info) == wanted_hex) return i;
  }
  explain_serial_not_found(wanted_hex, found);
}

int choose(const Invocation &inv, Found &found) {
  if (inv.has(Opt::kToken) && inv.has(Opt::kSerial)) usage_error("give --token or --serial, not both");
  if (const std::string *n = inv.value(Opt::kToken)) {
    const int index = parse_index(*n);
    if (found.count() == 0) explain_none_found(found);
    if (index > found.count()) {
      explain_not_among("there is no token " + *n + ": " + std::to_string(found.count()) + " found with PID " +
                            found.pid() + ":",
                        found);
    }
    return index;
  }
  if (found.count() == 0) explain_none_found(found);
  if (const std::string *serial = inv.value(Opt::kSerial)) return by_serial(*serial, found);
  if (found.count() == 1) return 1;
  usage_error(std::to_string(found.count()) + " tokens with PID " + found.pid() +
              "; choose one with --token N or --serial HEX:" + token_lines(found));
}

}  // namespace

OpenedToken::~OpenedToken() {
  if (handle_ < 0) return;
  if (log_off_at_close_) {
    qk_CloseToken(handle_);
  } else {
    qk::programs::close_quietly(handle_);
  }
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

OpenedToken open_selected(const Invocation &inv, unsigned facts) {
  const std::string pid = chosen_pid(inv);
  if (inv.has(Opt::kSerial)) facts |= qk::programs::kSerial;
  Found found(pid, facts);
  const int index = choose(inv, found);
  return found.open(index);
}

}  // namespace qktool

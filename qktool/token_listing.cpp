/*
 * Runs the library's device discovery and puts what it found into words: a table, JSON objects,
 * and for each device state a reason and a next step. Discovery hands back devices that may hold
 * open handles; list_devices() closes them and keeps only the facts, while direct callers of
 * discover() take the handles over. The text functions work from a qk_token_info alone, whose have
 * bits tell which facts were read. The advice and some reasons also consult the library settings.
 */
#include "token_listing.h"

#include <string.h>

#include <algorithm>
#include <cstdio>

#include "data_io.h"
#include "exit_status.h"
#include "library_settings.h"

namespace qktool {
namespace {

constexpr int kRoom = 128;  // devices described at most

struct StateInfo {
  int state;
  const char *name;
  const char *reason;
};

// One row per state, giving the short name for the JSON and the reason for people. A state without
// a row is shown as "unknown" or "unknown state", so a new one needs its row here, and a case in
// next_step_of_state() if there is advice for it.
constexpr StateInfo kStates[] = {
    {QK_TOKEN_USABLE, "usable", "usable"},
    {QK_TOKEN_NO_ACCESS, "no-access", "no access to the device file"},
    {QK_TOKEN_NO_TRANSPORT_KEY, "no-transport-key", "a QK210, but the library settings hold no transport key"},
    {QK_TOKEN_KEY_MISMATCH, "key-mismatch",
     "the token cannot decode our frames: the transport key differs from the token's or the key exchange failed"},
    {QK_TOKEN_NO_ANSWER, "no-answer", "no answer"},
    {QK_TOKEN_NO_PRODUCT_STRING, "no-product-string", "no product string: not taken for a token"},
    {QK_TOKEN_PID_REFUSED, "pid-refused", "the token refused the PID query"},
};

// Null for a state not in the table; both callers have a text for that.
const StateInfo *find_state(int state) {
  for (const StateInfo &s : kStates) {
    if (s.state == state) return &s;
  }
  return nullptr;
}

// The errno name of a transfer error, else the library's text of the code.
std::string cause(int code) {
  // Negative codes are negated errno values: -13 gives "EACCES". strerrorname_np returns null for
  // a number it does not know, and the code's own text is used then.
  if (code < 0) {
    if (const char *name = strerrorname_np(-code)) return name;
  }
  return code_text(code);
}

// Fills up with spaces but does not cut, so a text longer than its column pushes the rest of the
// line to the right.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

// Says why there is no transport key, as a bracketed addition to the reason in state_reason(). The
// library's own status decides between a file that sets none and no file; for other statuses the
// file is read once more for the exact fault.
std::string library_settings_detail() {
  namespace lib = qkcommon::library_settings;
  const std::string path = lib::path();
  switch (qk_GetSettingsStatus(nullptr, nullptr)) {
    case QK_SETTINGS_LOADED: return " (" + path + " sets none)";
    case QK_SETTINGS_NOT_FOUND: return " (no settings file " + path + ")";
    default: break;
  }
  // Read again to say what is wrong ("<path>:<line>:<column>: ..."); ""
  // when it has been mended since.
  const std::string fault = lib::fault_text();
  return fault.empty() ? " (" + path + " is refused)" : " (refused: " + fault + ")";
}

// The caller owns the handles in the result and has to close those that are 0 or above.
std::vector<qk::programs::Device> discover(unsigned facts) {
  std::vector<qk::programs::Device> devices(kRoom);
  int count = 0;
  check(qk::programs::refresh(facts, devices.data(), kRoom, &count), "finding the tokens");
  // count is held to the room there was, so that resize does not add empty entries: 3 found leaves
  // 3, a count of 200 leaves 128.
  devices.resize(static_cast<std::size_t>(std::min(count, kRoom)));
  return devices;
}

std::vector<qk_token_info> list_devices() {
  std::vector<qk_token_info> list;
  for (const qk::programs::Device &d : discover(qk::programs::kSerial | qk::programs::kVersion)) {
    list.push_back(d.info);
    // A negative handle means the device was not opened. The close is the quiet one, without the
    // log-off of qk_CloseToken, which would end another program's login.
    if (d.handle >= 0) qk::programs::close_quietly(d.handle);
  }
  return list;
}

std::string device_path(const qk_token_info &info) {
  return std::string(info.bus) + "/" + info.device;
}

const char *model_name(int model) {
  switch (model) {
    case QK_MODEL_QK10: return "QK10";
    case QK_MODEL_QK210: return "QK210";
    default: return "unknown";
  }
}

const char *state_name(int state) {
  const StateInfo *s = find_state(state);
  return s != nullptr ? s->name : "unknown";
}

// Starts from the table's reason and adds what is known of this device: the transfer error, the
// state of the library settings, or the code of the refused PID query.
std::string state_reason(const qk_token_info &info) {
  const StateInfo *s = find_state(info.state);
  std::string reason = s != nullptr ? s->reason : "unknown state";
  switch (info.state) {
    case QK_TOKEN_NO_ACCESS:
    case QK_TOKEN_NO_ANSWER:
      // QK_OK here means that no error was recorded, so there is no cause to add.
      if (info.code != QK_OK) reason += " (" + cause(info.code) + ")";
      break;
    case QK_TOKEN_NO_TRANSPORT_KEY: reason += library_settings_detail(); break;
    case QK_TOKEN_PID_REFUSED: reason += ": " + code_text(info.code); break;
    default: break;
  }
  return reason;
}

// An empty string means there is nothing to advise, as for a usable token or a device without a
// product string.
std::string next_step_of_state(const qk_token_info &info) {
  const std::string settings = qkcommon::library_settings::path();
  switch (info.state) {
    case QK_TOKEN_NO_ACCESS:
      return "give this user write access to the device file: install the udev rule 70-qktoken.rules (see "
             "qktool(1)), then plug the token in again";
    case QK_TOKEN_NO_TRANSPORT_KEY:
      return "set the tokens' transport_key in " + settings + " (see qktoken(3))";
    case QK_TOKEN_KEY_MISMATCH: return "the transport_key in " + settings + " must be the one the token holds";
    case QK_TOKEN_NO_ANSWER: return "plug the token in again";
    case QK_TOKEN_PID_REFUSED: return "a token without a PID cannot be chosen by --pid; its issuer must set one";
    default: return "";
  }
}

std::string next_step_of_states(const std::vector<qk_token_info> &devices) {
  std::string steps;
  for (const qk_token_info &info : devices) {
    const std::string step = next_step_of_state(info);
    // A step already in the text is not repeated: two devices without access give one line, not
    // two.
    if (!step.empty() && steps.find(step) == std::string::npos) steps += (steps.empty() ? "" : "\n") + step;
  }
  return steps;
}

// "-" stands for a PID that was not read. It cannot equal a PID of 8 digits, so comparing the
// texts does not match such a device.
std::string pid_text(const qk_token_info &info) {
  return (info.have & QK_INFO_PID) ? to_hex(info.pid, sizeof info.pid) : "-";
}

std::string serial_text(const qk_token_info &info) {
  return (info.have & QK_INFO_SERIAL) ? to_hex(info.serial, sizeof info.serial) : "-";
}

std::string version_text(const qk_token_info &info) {
  // The version is read only when the discovery was asked for it with kVersion.
  if (!(info.have & QK_INFO_VERSION)) return "-";
  char v[8];
  std::snprintf(v, sizeof v, "%04x", static_cast<unsigned>(info.version));
  return v;
}

std::string device_table(const std::vector<qk_token_info> &devices) {
  std::string out = "DEVICE   MODEL    PID       SERIAL            VERSION  STATE\n";
  for (const qk_token_info &info : devices) {
    // The widths match the header line: the longest regular text plus two spaces, such as 8 + 2
    // for the PID and 16 + 2 for the serial number. The state comes last because its length
    // varies.
    out += pad(device_path(info), 9) + pad(model_name(info.model), 9) + pad(pid_text(info), 10) +
           pad(serial_text(info), 18) + pad(version_text(info), 9) + state_reason(info) + "\n";
  }
  return out;
}

JsonObject device_json(const qk_token_info &info) {
  JsonObject o;
  o.add("device", device_path(info)).add("bus", info.bus).add("file", info.device);
  o.add("model", model_name(info.model));
  // A fact that was not read becomes null, not the "-" of the table, so programs need not know
  // that sign.
  const auto optional = [&o](const char *key, bool have, const std::string &text) {
    if (have) {
      o.add(key, text);
    } else {
      o.add_null(key);
    }
  };
  optional("pid", info.have & QK_INFO_PID, pid_text(info));
  optional("serial", info.have & QK_INFO_SERIAL, serial_text(info));
  optional("version", info.have & QK_INFO_VERSION, version_text(info));
  o.add_bool("usable", info.state == QK_TOKEN_USABLE);
  o.add("state", state_name(info.state));
  o.add("reason", state_reason(info));
  // The raw code goes along with the reason, which names it only in some states.
  o.add_number("code", info.code);
  return o;
}

}  // namespace qktool

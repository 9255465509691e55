// The devices with the tokens' USB identifiers, found by the discovery of
// this project's programs, and their text: the list command and the
// explanations when no token is found.
#pragma once

#include <qktoken.h>

#include "programs.h"

#include <string>
#include <vector>

#include "json_output.h"

namespace qktool {

// One discovery, without a pause: every device with the tokens' USB
// identifiers in bus order, with the facts asked for (qk::programs::kSerial,
// kVersion) of the usable tokens, which are left open with their handles.
// A discovery that cannot take the lock ends the command.
std::vector<qk::programs::Device> discover(unsigned facts);

// The same for the list command: with serial numbers and versions, and the
// tokens closed again (without a log-off).
std::vector<qk_token_info> list_devices();

// Why the library's settings give no value: " (<path> sets none)", " (no
// settings file <path>)" or " (refused: <path>:<line>:<column>: <what is
// wrong>)".
std::string library_settings_detail();

std::string device_path(const qk_token_info &info);  // "001/004"
const char *model_name(int model);                   // "QK10", "QK210", "unknown"
const char *state_name(int state);                   // "usable", "no-access", ...
std::string state_reason(const qk_token_info &info); // why it cannot be used, for people
std::string pid_text(const qk_token_info &info);     // hex digits, or "-"
// What the user can do about a device that cannot be used; empty when
// nothing. For several devices, each different step once, a line each.
std::string next_step_of_state(const qk_token_info &info);
std::string next_step_of_states(const std::vector<qk_token_info> &devices);
std::string serial_text(const qk_token_info &info);
std::string version_text(const qk_token_info &info);

// The table the list command prints: a header and a line per device.
std::string device_table(const std::vector<qk_token_info> &devices);
JsonObject device_json(const qk_token_info &info);

}  // namespace qktool

// The devices that qk_ListTokens reports, as text: the list command and the
// explanations when no token is found.
#pragma once

#include <qktoken.h>

#include <string>
#include <vector>

#include "json_output.h"

namespace qktool {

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
std::string serial_text(const qk_token_info &info);
std::string version_text(const qk_token_info &info);

// The table the list command prints: a header and a line per device.
std::string device_table(const std::vector<qk_token_info> &devices);
JsonObject device_json(const qk_token_info &info);

}  // namespace qktool

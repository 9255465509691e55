// The module's own settings file: which tokens it serves (their PID, and
// perhaps their serial numbers), where in the data area it keeps its object
// store, and where its trace goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qkp11 {

struct StoreRegion {
  unsigned offset = 3072;   // upper half of the 6144-byte data area
  unsigned size = 3072;     // both banks together
};

using Serial = std::array<uint8_t, 8>;

struct ModuleSettings {
  char pid_text[9] = {};    // 8 hexadecimal digits and a terminating zero
  StoreRegion store;
  std::string debug;              // where the trace goes (trace.h); empty: nowhere
  std::vector<Serial> serials;    // the tokens served; empty: every token with the PID
};

enum class SettingsStatus {
  kLoaded,     // read and accepted
  kNotFound,   // no file: the module serves no token
  kRefused,    // unsafe, unreadable or invalid: C_Initialize fails
};

// The file the module reads: $QKTOKEN_PKCS11_CONF, else the build's default.
const char *module_settings_path();

// Reads module_settings_path(). A refused
// file's fault goes to *problem when given: "<path>:<line>:<column>: what is
// wrong", for the module's trace (the module itself prints nothing).
SettingsStatus load_module_settings(ModuleSettings &out, std::string *problem = nullptr);

// The text of a settings file; false (out unspecified) when a line is not a
// valid setting, a setting repeats, or the PID is missing.
bool parse_module_settings(std::string_view text, ModuleSettings &out);

}  // namespace qkp11

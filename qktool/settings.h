// qktool's settings file: $XDG_CONFIG_HOME/qktool.conf, else
// ~/.config/qktool.conf. One setting, "pid = <8 hexadecimal digits>", the
// PID used when --pid is not given. A missing file is no fault; a file that
// others could change, or one with a bad line, is refused.
#pragma once

#include <optional>
#include <string>

#include "settings_file.h"

namespace qktool {

struct ToolSettings {
  std::string path;                // where the file is, or would be
  std::optional<std::string> pid;  // 8 hexadecimal digits
};

// Throws a usage failure naming the file (and line) for a refused file.
ToolSettings load_settings();

// The file as the reader finds it, for the doctor: found is false when there
// is none; message says what is wrong ("<path>:<line>:<column>: ..."), empty
// when it is accepted.
struct ToolSettingsFile {
  ToolSettings settings;
  bool found = false;
  qkcommon::settings::Fault fault;
  std::string message;
};
ToolSettingsFile read_settings_file();

}  // namespace qktool

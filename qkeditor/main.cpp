// qkeditor: walks the last token found with the configured product
// identifier through the library's services and prints each outcome. It
// takes no arguments; its settings come from a file only its owner can write.

#include <cstdio>
#include <string>

#include "sequence.h"
#include "settings.h"

int main() {
  // Unbuffered, so that a prompt can wait for its input and a stop signal at
  // once (await_input_or_stop).
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  std::string path;
  EditorSettings settings{};
  // Nothing goes to stdout and no token is touched before the settings are good.
  if (!find_settings_path(path, stderr) || !load_settings(path, settings, stderr)) {
    return kExitBadSettings;
  }
  const int status = run_editor(settings);
  wipe_settings(settings);
  return status;
}

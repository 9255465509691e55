// The editor's settings: which token to use and the secrets it needs, read
// from a configuration file that only its owner can change. They are never
// built into the program or taken from the command line, where any local
// user could read them.
#pragma once

#include <cstdio>
#include <string>

// Exit status when the settings cannot be used (EX_CONFIG of sysexits.h).
// The program stops with it before it touches any token.
constexpr int kExitBadSettings = 78;

// Every value as a NUL-terminated text of its fixed length.
struct EditorSettings {
  char product_id[8 + 1];        // 8 hexadecimal digits
  char so_pin[16 + 1];           // 16 hexadecimal digits
  char user_pin[16 + 1];         // 16 hexadecimal digits, the new user PIN
  char default_user_pin[16 + 1]; // 16 hexadecimal digits, as in the library's settings
  char hmac_key[32 + 1];         // 32 printable characters
  char key[16 + 1];              // 16 printable characters
};

// The settings file: $QKEDITOR_CONF, else $XDG_CONFIG_HOME/qkeditor.conf,
// else $HOME/.config/qkeditor.conf. Returns false, with a message on err,
// when none of them can be named.
bool find_settings_path(std::string &path, std::FILE *err);

// Reads and checks the file. On any fault writes one message naming the file
// (and the line, where there is one) to err and returns false; no value is
// ever shown.
bool load_settings(const std::string &path, EditorSettings &settings, std::FILE *err);

// Overwrites the secrets so that they do not linger in memory.
void wipe_settings(EditorSettings &settings);

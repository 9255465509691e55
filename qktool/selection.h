// Choosing the one token a command works on: the PID from --pid or the
// settings, then --token N or --serial HEX among the tokens found, or the
// only one. When none fits, the failure says why, from the device list.
#pragma once

#include <string>

#include "options.h"
#include "pin_input.h"

namespace qktool {

// The opened token; closed (and so logged off) when it goes.
class OpenedToken {
 public:
  OpenedToken(int handle, std::string pid) : handle_(handle), pid_(std::move(pid)) {}
  ~OpenedToken();
  OpenedToken(const OpenedToken &) = delete;
  OpenedToken &operator=(const OpenedToken &) = delete;

  int handle() const { return handle_; }
  const std::string &pid() const { return pid_; }

 private:
  int handle_;
  std::string pid_;
};

// The PID text the command is to use (8 hexadecimal digits).
std::string chosen_pid(const Invocation &inv);

// Finds, chooses and opens the token.
OpenedToken open_selected(const Invocation &inv);

}  // namespace qktool

// Choosing the one token a command works on: the PID from --pid or the
// settings, then --token N or --serial HEX among the tokens found, or the
// only one. When none fits, the failure says why, from the devices seen.
#pragma once

#include <qktoken.h>

#include <string>

#include "options.h"

namespace qktool {

// The opened token; closed when it goes, without the log-off of
// qk_CloseToken (every login of qktool ends with the reset of its
// transaction, and a log-off would end another program's login), unless a
// reset failed.
class OpenedToken {
 public:
  OpenedToken(int handle, std::string pid, const qk_token_info &info)
      : handle_(handle), pid_(std::move(pid)), info_(info) {}
  ~OpenedToken();
  OpenedToken(const OpenedToken &) = delete;
  OpenedToken &operator=(const OpenedToken &) = delete;

  int handle() const { return handle_; }
  const std::string &pid() const { return pid_; }
  // The device as the discovery found it: bus and device names, model, and
  // the facts (QK_INFO_*) it read.
  const qk_token_info &info() const { return info_; }

  // A reset of a login failed: the close logs the token off, too.
  void log_off_at_close() const { log_off_at_close_ = true; }

 private:
  int handle_;
  std::string pid_;
  qk_token_info info_;
  mutable bool log_off_at_close_ = false;
};

// The PID text the command is to use (8 hexadecimal digits).
std::string chosen_pid(const Invocation &inv);

// Finds, chooses and opens the token; facts (qk::programs::kSerial,
// kVersion) are read by the discovery into info().
OpenedToken open_selected(const Invocation &inv, unsigned facts = 0);

}  // namespace qktool

// Exit statuses of qktool and the failures that end a command with one.
#pragma once

#include <stdexcept>
#include <string>

namespace qktool {

enum ExitStatus {
  kExitOk = 0,
  kExitRefused = 1,  // the token refused, or a signature did not verify
  kExitUsage = 2,    // bad command line, input or settings
  kExitNoToken = 3,  // no token, or not the one chosen
  kExitDevice = 4,   // device or transport failure
  kExitIo = 5,       // the input or the output could not be read or written
};

// Ends the command: main prints "qktool: " and the message on stderr and
// exits with the status.
class Failure : public std::runtime_error {
 public:
  Failure(ExitStatus status, const std::string &message)
      : std::runtime_error(message), status_(status) {}
  ExitStatus status() const { return status_; }

 private:
  ExitStatus status_;
};

[[noreturn]] void usage_error(const std::string &message);

// The status for a library code: negative (transfer) codes and a device that
// cannot be opened are device failures, everything else the token's refusal.
ExitStatus status_for_code(int code);

// qk_ErrorText of the code, with the attempts left of a wrong PIN and the
// number of a code that its text does not name.
std::string code_text(int code);

// Throws the failure for a non-zero library code: "what: <code text>".
void check(int code, const std::string &what);

}  // namespace qktool

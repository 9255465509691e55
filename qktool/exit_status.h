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

// Ends the command: main prints "qktool: " and the message on stderr, then
// each line of the next step, if any, after "qktool: ", and exits with the
// status.
class Failure : public std::runtime_error {
 public:
  Failure(ExitStatus status, const std::string &message, std::string next_step = {})
      : std::runtime_error(message), status_(status), next_step_(std::move(next_step)) {}
  ExitStatus status() const { return status_; }
  const std::string &next_step() const { return next_step_; }

 private:
  ExitStatus status_;
  std::string next_step_;
};

[[noreturn]] void usage_error(const std::string &message);

// The status for a library code: negative (transfer) codes and a device that
// cannot be opened are device failures, everything else the token's refusal.
ExitStatus status_for_code(int code);

// qk_ErrorText of the code, with the attempts left of a wrong PIN and the
// number of a code that its text does not name.
std::string code_text(int code);

// What to do about a code that ended a command, where the code alone tells;
// empty where it does not.
std::string next_step_for(int code);

// Throws the failure for a non-zero library code: "what: <code text>", and
// the next step of the code.
void check(int code, const std::string &what);

// Which PIN a verification checked, for the texts of its refusal.
enum class CheckedPin { kUser, kSo };

// The same for the result of a PIN verification (also the one inside a PIN
// change or reset): "verifying the user PIN: <code text>", and for a wrong
// or locked PIN what the user can do about it.
void check_verification(int code, CheckedPin pin);

}  // namespace qktool

/*
 * Turns the result codes of the token library into failures that end a command. check and
 * check_verification return quietly on QK_OK; otherwise they throw a Failure put together from
 * three independent lookups: the exit status, the message text and the next step.
 * check_verification also knows which PIN was tried, which the code alone does not tell, and so
 * replaces the general step for wrong and locked PINs.
 */
#include "exit_status.h"

#include <qktoken.h>

#include <cerrno>

namespace qktool {
namespace {

// The next steps of codes, where the code alone tells.
struct NextStep {
  int code;
  const char *text;
};

// next_step_for searches this table before its general rules, so the two negative codes here get
// their own advice instead of the one for transfer errors.
constexpr NextStep kNextSteps[] = {
    {QK_ERR_ACCESS_DENIED, "the token did not grant this operation to the present login; run the command again"},
    {QK_ERR_NOT_OPEN, "the token was closed meanwhile; run the command again"},
    {QK_ERR_OPEN_FAILED,
     "check that the token is plugged in and that you may write its device file (the udev rule "
     "70-qktoken.rules, see qktool(1)); 'qktool list' shows each device's state"},
    {-ETIMEDOUT,
     "another program held the token for longer than the library's lock_timeout; run the command again once "
     "it is done"},
    {-EACCES, "this user may not use the machine's semaphore of the tokens (System V IPC key 210, see ipcs -s)"},
};

// A device that went away (any of the codes QK_IS_DEVICE_GONE names).
constexpr const char kGoneStep[] = "plug the token in again, then run the command again";

constexpr const char kTransferStep[] =
    "the token did not answer as it should; plug it in again, then run the command again";

constexpr const char kUserPinLocked[] =
    "the user PIN is locked: 'qktool pin reset' with the SO PIN unlocks it, setting it to the library's default "
    "user PIN";
constexpr const char kSoPinLocked[] = "the SO PIN is locked, and qktool cannot unlock it";
constexpr const char kUserPinWrong[] =
    "give the right user PIN; with no attempts left it is locked, and 'qktool pin reset' with the SO PIN unlocks it";
constexpr const char kSoPinWrong[] =
    "it was the SO PIN that was wrong; give the right one: with no attempts left it is locked, and qktool cannot "
    "unlock it";

}  // namespace

void usage_error(const std::string &message) { throw Failure(kExitUsage, message); }

// The two positive codes named here mean that the device could not be used at all, so they share
// the status of the negative ones. The other positive codes, wrong and locked PINs among them, end
// as refusals.
ExitStatus status_for_code(int code) {
  if (code < 0 || code == QK_ERR_OPEN_FAILED || code == QK_ERR_NOT_OPEN) return kExitDevice;
  return kExitRefused;
}

std::string code_text(int code) {
  std::string text = qk_ErrorText(code);
  if (QK_IS_PIN_WRONG(code)) {
    const int left = QK_PIN_ATTEMPTS_LEFT(code);
    return text + " " + std::to_string(left) + (left == 1 ? " attempt left" : " attempts left");
  }
  // Codes 1 to 5 and the PIN codes have texts of their own; the others share
  // theirs, so the number tells them apart.
  const bool named = (code >= QK_ERR_ACCESS_DENIED && code <= QK_ERR_OPEN_FAILED) ||
                     code == QK_ERR_PIN_LOCKED;
  // Negative codes get no number here, whatever their text says.
  if (code > 0 && !named) text += " (code " + std::to_string(code) + ")";
  return text;
}

std::string next_step_for(int code) {
  for (const NextStep &s : kNextSteps) {
    if (s.code == code) return s.text;
  }
  // Must come before the test for negative codes, or a negative code for a device that went away
  // would get the vaguer transfer step. A positive code that matches nothing gives an empty step.
  if (QK_IS_DEVICE_GONE(code)) return kGoneStep;
  return code < 0 ? kTransferStep : "";
}

void check(int code, const std::string &what) {
  if (code != QK_OK) throw Failure(status_for_code(code), what + ": " + code_text(code), next_step_for(code));
}

void check_verification(int code, CheckedPin pin) {
  if (code == QK_OK) return;
  const bool user = pin == CheckedPin::kUser;
  const std::string what = user ? "verifying the user PIN" : "verifying the SO PIN";
  // This general step survives for codes that are not about the PIN, such as a transfer error
  // during the verification; the next two lines overwrite it for a locked or wrong PIN.
  std::string step = next_step_for(code);
  if (code == QK_ERR_PIN_LOCKED) step = user ? kUserPinLocked : kSoPinLocked;
  if (QK_IS_PIN_WRONG(code)) step = user ? kUserPinWrong : kSoPinWrong;
  throw Failure(status_for_code(code), what + ": " + code_text(code), step);
}

}  // namespace qktool

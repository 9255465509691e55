#include "exit_status.h"

#include <qktoken.h>

namespace qktool {

void usage_error(const std::string &message) { throw Failure(kExitUsage, message); }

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
  if (code > 0 && !named) text += " (code " + std::to_string(code) + ")";
  return text;
}

void check(int code, const std::string &what) {
  if (code != QK_OK) throw Failure(status_for_code(code), what + ": " + code_text(code));
}

}  // namespace qktool

// The signals that end or stop a program from outside (Ctrl-C, Ctrl-\,
// Ctrl-Z, a closed terminal or pipe, kill) wait while a StopSignalsHeld
// lives; one that came meanwhile takes effect when the outermost goes, as
// it would have without the wait. The token's login and the writing of a
// result file live inside one, so no such signal ends qktool between a login
// and its reset, or leaves a half-written file. SIGKILL cannot wait: the next
// transaction of any of our programs cleans up after it.
#pragma once

#include <signal.h>

namespace qktool {

class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld &) = delete;
  StopSignalsHeld &operator=(const StopSignalsHeld &) = delete;

 private:
  sigset_t before_;
};

}  // namespace qktool

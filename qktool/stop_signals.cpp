#include "stop_signals.h"

#include <pthread.h>

namespace qktool {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP};

}  // namespace

// Blocked, not caught: no handler runs inside the library, and a blocked
// signal stays pending until the mask goes back, which then delivers it with
// the action the program had (an ignored one, as under nohup, is dropped).
StopSignalsHeld::StopSignalsHeld() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace qktool

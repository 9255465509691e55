// The editor's session on its token; see session.h.

#include "session.h"

#include <qktoken.h>
#include <signal.h>

#include <array>

namespace {

constexpr std::array kStopSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

int g_session_handle = -1;
volatile sig_atomic_t g_stop_signal = 0;

// Only notes the signal: the library takes locks, so it cannot be called
// from here. No SA_RESTART, so a prompt's read returns at once.
void NoteSignal(int signal_number) { g_stop_signal = signal_number; }

void SetStopSignalsTo(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kStopSignals) sigaction(signal_number, &action, nullptr);
}

// Back to the default actions; a signal noted meanwhile acts now.
void Finish() {
  g_session_handle = -1;
  SetStopSignalsTo(SIG_DFL);
  if (g_stop_signal != 0) raise(g_stop_signal);
}

}  // namespace

void BeginSession(int handle) {
  g_session_handle = handle;
  SetStopSignalsTo(NoteSignal);
}

void EndSession() {
  if (g_session_handle < 0) return;
  // Best effort: the token may be gone.
  (void)qk_LogOff(g_session_handle);
  (void)qk_CloseToken(g_session_handle);
  Finish();
}

int CloseSession() {
  const int rc = qk_CloseToken(g_session_handle);
  Finish();
  return rc;
}

void StopIfSignalled() {
  if (g_stop_signal != 0) EndSession();
}

// The editor's session on its token; see session.h.

#include "session.h"

#include <errno.h>
#include <poll.h>
#include <qktoken.h>
#include <signal.h>
#include <unistd.h>

#include <array>

namespace {

constexpr std::array kStopSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

int g_session_handle = -1;
volatile sig_atomic_t g_stop_signal = 0;
// The actions the program had before the session, put back after it.
std::array<struct sigaction, kStopSignals.size()> g_saved_actions{};

// Only notes the signal: the library takes locks, so it cannot be called
// from here. No SA_RESTART, so a prompt's read returns at once.
void note_signal(int signal_number) { g_stop_signal = signal_number; }

// Signals the program was started with ignored (nohup, a background job)
// stay ignored.
void note_stop_signals() {
  struct sigaction note {};
  note.sa_handler = note_signal;
  sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], nullptr, &g_saved_actions[i]);
    if (g_saved_actions[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &note, nullptr);
  }
}

// Back to the actions from before; a signal noted meanwhile acts now.
void finish() {
  g_session_handle = -1;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], &g_saved_actions[i], nullptr);
  }
  if (g_stop_signal != 0) raise(g_stop_signal);
}

}  // namespace

void begin_session(int handle) {
  const bool begun = g_session_handle >= 0;
  g_session_handle = handle;
  if (!begun) note_stop_signals();
}

void end_session() {
  if (g_session_handle < 0) return;
  // Best effort: the token may be gone.
  (void)qk_LogOff(g_session_handle);
  (void)qk_CloseToken(g_session_handle);
  finish();
}

int close_session() {
  const int rc = qk_CloseToken(g_session_handle);
  finish();
  return rc;
}

void stop_if_signalled() {
  if (g_stop_signal != 0) end_session();
}

// The stop signals stay blocked except inside ppoll, so one that arrives
// after the check and before the wait still ends the wait.
bool await_input_or_stop() {
  if (g_session_handle < 0) return false;
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal_number : kStopSignals) sigaddset(&stops, signal_number);
  sigprocmask(SIG_BLOCK, &stops, &before);
  while (g_stop_signal == 0) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ppoll(&input, 1, nullptr, &before);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return g_stop_signal != 0;
}

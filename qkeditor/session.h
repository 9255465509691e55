// The token's login lasts only while the editor runs its steps: every way
// out after the SO login (a failed step, the end of the run, a termination
// signal) logs the token off and closes it, so that no other program finds
// it logged in. None of this prints anything.
#pragma once

// From the login on: termination signals (Ctrl-C, a closed terminal or pipe,
// kill) are noted and take effect at the next prompt or between steps.
void begin_session(int handle);

// Logs the token off and closes it, once; then a noted signal ends the
// program as it would have without the session.
void end_session();

// The regular end: closes the token (the close logs it off) and returns the
// close's code; then as end_session.
int close_session();

// A noted signal ends the session and the program; otherwise nothing.
void stop_if_signalled();

// During the session: waits until standard input can be read or a stop
// signal has been noted, also one noted just before the call, and tells
// whether one was (outside the session: false at once). Standard input must
// be unbuffered, so that what is ready to read is what its descriptor holds.
bool await_input_or_stop();

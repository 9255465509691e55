// The token's login lasts only while the editor runs its steps: every way
// out after the SO login (a failed step, the end of the run, a termination
// signal) logs the token off and closes it, so that no other program finds
// it logged in. None of this prints anything.
#pragma once

// From the login on: termination signals (Ctrl-C, a closed terminal or pipe,
// kill) are noted and take effect at the next prompt or between steps.
void BeginSession(int handle);

// Logs the token off and closes it, once; then a noted signal ends the
// program as it would have without the session.
void EndSession();

// The regular end: closes the token (the close logs it off) and returns the
// close's code; then as EndSession.
int CloseSession();

// A noted signal ends the session and the program; otherwise nothing.
void StopIfSignalled();

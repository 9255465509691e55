// The editor's walk through one token: the main sequence and the PIN
// management it runs in the middle.
#pragma once

#include "settings.h"

// The program's one token handle; -1 until a token is opened.
extern int g_hToken;

// Runs the whole sequence with the given settings and returns the exit
// status: 0 at the end of the run and after a failed key installation by
// type, otherwise the library code of the failed step (the system keeps its
// low 8 bits).
int run_editor(const EditorSettings &settings);

// PIN management on g_hToken: resets the user PIN to the default user PIN,
// sets the retry counts and changes the user PIN to the configured one.
// Reports its own failures and returns; they do not end the run.
void ShowSetupMenu();

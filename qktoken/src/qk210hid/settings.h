// Library settings: the transport key of the QK210 channel and the default
// user PIN, read once per process from the settings file.
#pragma once

namespace qk {

// Loads the settings on the first call (pthread_once); later calls return at
// once.
void settings_ensure_loaded();

// Whether the settings hold a transport key (then it is in g_CommPassword).
bool settings_have_transport_key();

}  // namespace qk

// The 16-byte transport key; all zero while none is configured. Private to
// this module.
extern unsigned char g_CommPassword[16];

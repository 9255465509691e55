// Library settings: the transport key of the QK210 channel, the default
// user PIN and the bound of the semaphore wait, read once per process from
// the settings file.
#pragma once

#include "protocol.h"

namespace qk {

// Loads the settings on the first call (pthread_once); later calls return at
// once.
void settings_ensure_loaded();

// Whether the settings hold a transport key (then it is in g_CommPassword).
bool settings_have_transport_key();

// The bound of a wait for the machine-wide semaphore, in seconds (setting
// lock_timeout, 1 to 3600; 60 when not set).
int settings_lock_timeout();

// Whether each token is locked on its own (setting lock_scope = token) rather
// than all of them by the machine-wide semaphore (machine, the default).
bool settings_lock_per_token();

}  // namespace qk

// The 16-byte transport key; all zero while none is configured. Private to
// this module; on pages left out of core dumps (secret_pages.h).
extern unsigned char (&g_CommPassword)[qk::kTransportKeySize];

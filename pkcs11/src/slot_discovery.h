// Keeping the slots up to the devices present, without making other
// threads wait for exchanges. The slot table keeps the device folder that
// its last discovery saw; a call that needs the slots reads the folder
// again (no device is opened) and compares. Only when it differs does a
// discovery run, in three steps:
//  1. under the discovery lock (one discovery at a time), without the
//     module lock: the folder is read, then the library's refresh() scans
//     the buses once and probes only the devices that are new (the library
//     lets other threads' operations on open tokens go on meanwhile);
//  2. under the module lock as well: the findings are entered, tokens that
//     went end their sessions;
//  3. the caller's work, still under the module lock.
// So a thread that only reads what the module knows (C_GetTokenInfo, say)
// never waits for a probe.
#pragma once

#include "module_state.h"

namespace qkp11 {

// Brings the slots up to the device folder when needed: always for slot
// lists (wanted NULL), else only when the slot *wanted names is not one with
// its token present (it may be a token not found yet, or one found before
// C_Initialize). CKR_OK, or CKR_CRYPTOKI_NOT_INITIALIZED. A discovery that
// could not run leaves the slots as they were (scanned() tells whether
// there are any).
CK_RV update_slots(const CK_SLOT_ID *wanted);

// f(State &) under the module lock, with the slots up to date.
template <class F>
CK_RV with_current_slots(F &&f) noexcept {
  const CK_RV rv = guarded([] { return update_slots(nullptr); });
  return rv != CKR_OK ? rv : with_state(f);
}

// f(State &) under the module lock, for a call that names a slot: the
// tokens are found first when that slot is not known with its token.
template <class F>
CK_RV with_slot(CK_SLOT_ID id, F &&f) noexcept {
  const CK_RV rv = guarded([id] { return update_slots(&id); });
  return rv != CKR_OK ? rv : with_state(f);
}

}  // namespace qkp11

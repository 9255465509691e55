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
// A call that finds another thread's discovery running does not wait for
// it but answers from what the module knows (that discovery enters its
// findings when it is done), unless there is no slot list yet. So a thread
// that only reads what the module knows never waits for a probe.
#pragma once

#include "module_state.h"

namespace qkp11 {

// What a call needs of the slots.
struct SlotNeed {
  // A call that names this slot: the tokens are looked for only when it is
  // not a slot with its token present. NULL: every call compares.
  const CK_SLOT_ID *slot = nullptr;
  // False for the list call that follows a size query: a discovery that
  // could not run (the semaphore was not free within lock_timeout) for the
  // folder as it is now is not tried again, so the pair waits once.
  bool retry_failed = true;
};

// Brings the slots up to the device folder as need says. CKR_OK, or
// CKR_CRYPTOKI_NOT_INITIALIZED. A discovery that could not run leaves the
// slots as they were (scanned() tells whether there are any).
CK_RV update_slots(const SlotNeed &need);

// f(State &) under the module lock, with the slots up to date as need says.
template <class F>
CK_RV with_current_slots(const SlotNeed &need, F &&f) noexcept {
  const CK_RV rv = guarded([&need] { return update_slots(need); });
  return rv != CKR_OK ? rv : with_state(f);
}

// For a call that names a slot: the tokens are found first when that slot
// is not known with its token (a token not found yet, or a slot identifier
// kept from before C_Initialize).
template <class F>
CK_RV with_slot(CK_SLOT_ID id, F &&f) noexcept {
  return with_current_slots(SlotNeed{&id}, f);
}

}  // namespace qkp11

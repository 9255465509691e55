// The programs' discovery in the device layer (rescan.cpp), in the steps
// that programs/token_entries.cpp runs under a DiscoveryGuard.
#pragma once

#include "programs/programs.h"
#include "protocol.h"

namespace qk {

// What one rescan found and reserved, on the caller's stack.
struct RescanPlan {
  // Entries that probes of this rescan use; the usable ones wait for the
  // commit in `fresh` (open, their device recorded), with their place in the
  // caller's list.
  bool reserved[kMaxEntries] = {};
  struct Fresh {
    int entry;
    int slot;
  } fresh[kMaxEntries] = {};
  int fresh_count = 0;
  // Open entries whose device file is gone.
  int gone[kMaxEntries] = {};
  int gone_count = 0;
  // Closed entries whose device the scan no longer lists under its names.
  int stale[kMaxEntries] = {};
  int stale_count = 0;

  bool needs_commit() const { return fresh_count > 0 || gone_count > 0 || stale_count > 0; }
};

// Process lock shared: scans once without a pause and fills devices[0..max)
// as refresh() describes, probing devices that no open entry holds into
// reserved entries (usable ones stay open there, not yet entered). Returns 0,
// or the lock's error of a probe (then call rescan_abandon).
int rescan_probe(RescanPlan &plan, unsigned facts, programs::Device *devices, int max, int *count);

// Closes the reserved entries of the plan without a frame; nothing is entered.
void rescan_abandon(RescanPlan &plan);

// Process lock exclusive: drops the gone entries (no frame), enters the fresh
// ones (open), and leaves the stale ones no token to open.
void rescan_commit_locked(const RescanPlan &plan);

// The USB address of an entry, from its names (bus 1..63, device 1..127 as
// decimal numbers). False when the names are no such address. Takes the
// process lock shared.
bool entry_address(int handle, unsigned *bus, unsigned *device);

// Closes an open entry without the log-off (process lock taken here).
// Returns 0; 2 when it was not open; -EDEADLK inside an operation.
int close_without_log_off(int handle);

}  // namespace qk

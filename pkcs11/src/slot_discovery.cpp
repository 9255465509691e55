#include "slot_discovery.h"

#include <algorithm>
#include <optional>

#include "trace_reports.h"

namespace qkp11 {
namespace {

namespace programs = qk::programs;

// Facts a discovery reads of a new token besides its PID, once.
constexpr unsigned kFacts = programs::kSerial | programs::kVersion;

// The library's table holds no more open devices than this.
constexpr int kMaxDevices = QK_MAX_TOKENS;

// The folder first: a device that comes during the scan makes the next
// comparison differ, so it is never missed.
Discovered discover() {
  Discovered found;
  found.folder = programs::read_device_folder();
  found.devices.resize(kMaxDevices);
  int count = 0;
  found.rc = programs::refresh(kFacts, found.devices.data(), kMaxDevices, &count);
  found.devices.resize(found.rc == QK_OK ? std::min(count, kMaxDevices) : 0);
  return found;
}

// CKR_OK when the slots need no discovery for this call, the error when
// there is no state; nothing when a discovery must run.
std::optional<CK_RV> nothing_to_do(const SlotNeed &need) {
  // A slot list compares the folder at every call: read it before the lock.
  std::optional<programs::DeviceFolder> folder;
  if (need.slot == nullptr) folder = programs::read_device_folder();
  const StateLock held;
  const State *state = held.state();
  if (state == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!state->configured) return CKR_OK;
  const SlotTable &slots = state->slots;
  if (need.slot != nullptr && slots.scanned() && slots.present(*need.slot)) return CKR_OK;
  if (!folder) folder = programs::read_device_folder();
  if (slots.current(*folder) || (!need.retry_failed && slots.failed_at(*folder))) return CKR_OK;
  return std::nullopt;
}

bool scanned() {
  const StateLock held;
  return held.state() != nullptr && held.state()->slots.scanned();
}

}  // namespace

CK_RV update_slots(const SlotNeed &need) {
  if (const std::optional<CK_RV> rv = nothing_to_do(need)) return *rv;
  // Another thread's discovery is running: its findings come when it is
  // done; until then the slots known answer, unless there are none yet.
  const DiscoveryLock one_at_a_time(!scanned());
  if (!one_at_a_time.held()) return CKR_OK;
  // Another thread's discovery may have seen this folder while this one
  // waited.
  if (const std::optional<CK_RV> rv = nothing_to_do(need)) return *rv;
  const Discovered found = discover();
  const StateLock held;
  State *state = held.state();
  if (state == nullptr) {   // finalized meanwhile: nobody uses what was opened
    SlotTable::close_unused(found);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // A token that went and came back within one discovery is in its slot
  // again; its sessions of before end all the same.
  for (CK_SLOT_ID id : state->slots.enter(found, state->settings.pid_text, state->settings.serials)) {
    state->end_sessions(id);
  }
  report_discovery(found.rc, state->slots);
  return CKR_OK;
}

}  // namespace qkp11

// Slots, one per token, keyed by the token's hardware serial number, with
// identifiers made from it (slot_ids.h). The table follows the device
// folder: a discovery runs only when the folder differs from the one the
// last discovery saw (slot_discovery.h), outside the module's lock, and its
// findings are entered here. A slot whose token went stays, without its
// token, until C_Finalize; the same serial plugged in again gets it back.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "device_watch.h"
#include "module_settings.h"
#include "pin_vault.h"
#include "programs.h"
#include "token.h"
#include "token_objects.h"

namespace qkp11 {

struct Slot {
  Slot(CK_SLOT_ID slot_id, PinVault &vault, const StoreRegion &region)
      : id(slot_id), token(vault), objects(token, region) {}
  CK_SLOT_ID id;
  bool present = false;
  Token token;
  TokenObjects objects;
};

// What one discovery found: the device folder read before the scan, and
// the library's refresh() of the devices.
struct Discovered {
  qk::programs::DeviceFolder folder;
  int rc = 0;   // refresh()'s code; below 0 when the lock could not be had
  std::vector<qk::programs::Device> devices;
};

class SlotTable {
 public:
  SlotTable(PinVault &vault, const StoreRegion &region) : vault_(vault), region_(region) {}
  ~SlotTable();
  SlotTable(const SlotTable &) = delete;
  SlotTable &operator=(const SlotTable &) = delete;

  // Whether the slots show what a discovery found.
  bool scanned() const { return scanned_; }
  // Whether the last discovery saw this folder: nothing to look for.
  bool current(const qk::programs::DeviceFolder &folder) const {
    return scanned_ && folder_known_ && folder == folder_;
  }
  // Whether the last discovery could not run, with the folder as it is.
  bool failed_at(const qk::programs::DeviceFolder &folder) const {
    return failed_ && folder == failed_folder_;
  }
  // Enters a discovery's findings: tokens with the PID (pid_text) and, when
  // served is not empty, a serial number in it. Tokens that came get their
  // slots; tokens that went lose theirs with their login and objects (the
  // library has already closed their handles), and their identifiers are
  // returned, for their sessions to end, also when the token came back
  // within the same discovery. A discovery that could not run changes
  // nothing: the slots stay as they were, and the next call looks again.
  std::vector<CK_SLOT_ID> enter(const Discovered &found, const char *pid_text,
                                const std::vector<Serial> &served);
  Slot *find(CK_SLOT_ID id);
  bool present(CK_SLOT_ID id) const;
  std::vector<CK_SLOT_ID> ids(bool present_only) const;
  // The token of the slot is gone (an operation found it so): its handle is
  // closed and its state dropped. The device may still be there (a failed
  // transfer): the next discovery probes it again.
  void remove_token(Slot &slot);
  // A slot whose token came or went since the last call, oldest first.
  std::optional<CK_SLOT_ID> take_event();
  // The watch C_WaitForSlotEvent sleeps in (made at the first call; nullptr
  // when it cannot be made).
  std::shared_ptr<DeviceWatch> watch();
  // Discovery handles that a discovery reported, for C_Finalize to close
  // when the state they were meant for has gone.
  static void close_unused(const Discovered &found);
  // C_Finalize: every token closed, every C_WaitForSlotEvent woken.
  void close_all();

 private:
  Slot &slot_for(const Serial &serial);
  CK_SLOT_ID free_id(const Serial &serial) const;
  Slot *slot_with_handle(int handle);
  bool served(const qk::programs::Device &device, const char *pid_text,
              const std::vector<Serial> &serials) const;
  void attach(Slot &slot, const qk::programs::Device &device);
  void note_event(CK_SLOT_ID id);

  PinVault &vault_;
  StoreRegion region_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // Devices the library holds open for this process but no slot uses (not
  // served, another PID, a second token with one serial): kept open so that
  // they are not probed again at every discovery.
  std::vector<int> unused_;
  qk::programs::DeviceFolder folder_;
  bool folder_known_ = false;
  qk::programs::DeviceFolder failed_folder_;
  bool failed_ = false;
  bool scanned_ = false;
  std::vector<CK_SLOT_ID> events_;
  std::shared_ptr<DeviceWatch> watch_;
};

}  // namespace qkp11

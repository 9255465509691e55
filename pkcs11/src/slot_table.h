// Slots, one per token, keyed by the token's hardware serial number (the
// order of the USB scan is not stable). Discovery runs when a caller asks
// for the slot list and no session is open, never at C_Initialize.
#pragma once

#include <memory>
#include <vector>

#include "module_settings.h"
#include "pin_vault.h"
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

class SlotTable {
 public:
  SlotTable(PinVault &vault, const StoreRegion &region) : vault_(vault), region_(region) {}
  ~SlotTable();
  SlotTable(const SlotTable &) = delete;
  SlotTable &operator=(const SlotTable &) = delete;

  // Whether the slots show what a discovery found.
  bool scanned() const { return scanned_; }
  // Finds the tokens with the PID again, only those with a serial number of
  // served when it is not empty. Slots of tokens that went keep their
  // identifiers, marked absent. Returns QK_OK, or the library's error
  // when the discovery could not run (the machine semaphore was not free
  // within lock_timeout, or is not ours to use): the slots are then kept as
  // they were when that was known before anything was dropped, else
  // scanned() turns false.
  int rescan(const char *pid_text, const std::vector<Serial> &served);
  Slot *find(CK_SLOT_ID id);
  std::vector<CK_SLOT_ID> ids(bool present_only) const;
  // The token of the slot is gone: its handle is closed and its state
  // dropped.
  void remove_token(Slot &slot);
  // C_Finalize: every token closed.
  void close_all();

 private:
  Slot &slot_for(const std::array<uint8_t, 8> &serial);
  int semaphore_check();

  PinVault &vault_;
  StoreRegion region_;
  std::vector<std::unique_ptr<Slot>> slots_;
  CK_SLOT_ID next_id_ = 1;
  bool scanned_ = false;
};

}  // namespace qkp11

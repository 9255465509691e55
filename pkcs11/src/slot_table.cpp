#include "slot_table.h"

#include <algorithm>

#include "qktoken.h"
#include "token_io.h"
#include "trace.h"

namespace qkp11 {
namespace {

// Absent slots beyond this many are forgotten, oldest first.
constexpr std::size_t kMaxSlots = 2 * QK_MAX_TOKENS;

void trace_not_served(const Serial &serial) {
  char hex[2 * sizeof(Serial)];
  const std::string_view text = hex_text(serial.data(), serial.size(), hex);
  trace::note("token %.*s not served: its serial is not in the serials setting",
              static_cast<int>(text.size()), text.data());
}

}  // namespace

SlotTable::~SlotTable() { close_all(); }

Slot &SlotTable::slot_for(const std::array<uint8_t, 8> &serial) {
  for (auto &slot : slots_) {
    if (slot->token.serial == serial) return *slot;
  }
  if (slots_.size() >= kMaxSlots) {
    const auto absent = std::find_if(slots_.begin(), slots_.end(),
                                     [](const auto &s) { return !s->present; });
    if (absent != slots_.end()) slots_.erase(absent);
  }
  slots_.push_back(std::make_unique<Slot>(next_id_++, vault_, region_));
  slots_.back()->token.serial = serial;
  return *slots_.back();
}

// The library's discovery closes every token this module has open before
// it waits for the machine semaphore: when that cannot be had (held by
// another user, or by a transaction longer than lock_timeout), the tokens
// would be dropped for nothing. One of them tells first, with a
// transaction that only takes the semaphore and gives it back.
int SlotTable::semaphore_check() {
  for (auto &slot : slots_) {
    if (!slot->present || slot->token.handle < 0) continue;
    const int rc = qk_BeginTransaction(slot->token.handle);
    if (rc == QK_OK) qk_EndTransaction(slot->token.handle);
    return rc < 0 ? rc : QK_OK;
  }
  return QK_OK;
}

int SlotTable::rescan(const char *pid_text, const std::vector<Serial> &served) {
  if (const int rc = semaphore_check()) return rc;
  // The library's discovery closes every token this module had open.
  for (auto &slot : slots_) {
    slot->objects.unload();
    slot->token.log_out();
    slot->token.handle = -1;
    slot->present = false;
  }
  int count = 0;
  const int found = qk_FindToken(pid_text, &count);
  // A token that fails its probe gives 3 with none entered; a negative code
  // with none entered is the semaphore's: nothing was looked at.
  scanned_ = !(found < 0 && count == 0);
  if (!scanned_) return found;
  if (found != QK_OK && count == 0) return QK_OK;
  for (int index = 1; index <= count; ++index) {
    int handle = -1;
    if (qk_OpenToken(&handle, pid_text, index) != QK_OK) continue;
    std::array<uint8_t, 8> serial{};
    uint16_t version = 0;
    if (hardware_serial(handle, serial.data()) != QK_OK ||
        qk_GetVersion(handle, &version) != QK_OK) {
      qk_CloseToken(handle);
      continue;
    }
    if (!served.empty() && std::find(served.begin(), served.end(), serial) == served.end()) {
      trace_not_served(serial);
      qk_CloseToken(handle);
      continue;
    }
    Slot &slot = slot_for(serial);
    if (slot.present) {   // two tokens with one serial: the first is served
      qk_CloseToken(handle);
      continue;
    }
    slot.present = true;
    slot.token.handle = handle;
    slot.token.version = version;
    slot.token.qk210 = is_qk210(handle);
  }
  return QK_OK;
}

Slot *SlotTable::find(CK_SLOT_ID id) {
  for (auto &slot : slots_) {
    if (slot->id == id) return slot.get();
  }
  return nullptr;
}

std::vector<CK_SLOT_ID> SlotTable::ids(bool present_only) const {
  std::vector<CK_SLOT_ID> out;
  for (const auto &slot : slots_) {
    if (!present_only || slot->present) out.push_back(slot->id);
  }
  return out;
}

void SlotTable::remove_token(Slot &slot) {
  slot.objects.unload();
  slot.token.log_out();
  if (slot.token.handle >= 0) qk_CloseToken(slot.token.handle);
  slot.token.handle = -1;
  slot.present = false;
}

void SlotTable::close_all() {
  for (auto &slot : slots_) {
    if (slot->present) remove_token(*slot);
  }
}

}  // namespace qkp11

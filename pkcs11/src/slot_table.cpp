/*
 * Turns what one scan of the devices found into slots that keep their identity while tokens come
 * and go. enter() sorts the reported devices into kept, fresh and gone, ends the state of those
 * that went, then gives the fresh ones slots through served(), slot_for() and attach(). Changes of
 * presence are queued as events, which take_event() hands out, and poke the watch. An open handle
 * belongs either to a present slot or to unused_, and close_all() goes through both. Nothing here
 * takes a lock, so callers must serialise their calls.
 */
#include "slot_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "hex.h"
#include "qktoken.h"
#include "slot_ids.h"
#include "token_io.h"
#include "trace.h"

namespace qkp11 {
namespace {

using qk::programs::Device;

// Absent slots beyond this many are forgotten, oldest first.
constexpr std::size_t kMaxSlots = 2 * QK_MAX_TOKENS;

// The bytes mean something only with QK_INFO_SERIAL in info.have. enter() checks that before it
// keys a slot by them; its sort merely orders by them.
Serial serial_of(const Device &device) {
  Serial serial{};
  std::memcpy(serial.data(), device.info.serial, serial.size());
  return serial;
}

bool has(const Device &device, unsigned fact) { return (device.info.have & fact) != 0; }

// A pid_text that does not parse matches no device, so no token is served then.
bool same_pid(const Device &device, const char *pid_text) {
  std::array<uint8_t, 4> pid{};
  return has(device, QK_INFO_PID) && qk::parse_hex(pid_text, pid) &&
         std::memcmp(device.info.pid, pid.data(), pid.size()) == 0;
}

void trace_not_served(const Serial &serial) {
  char hex[2 * sizeof(Serial)];
  // hex holds two digits per byte and no terminator, hence the print with an explicit length.
  const std::string_view text = hex_text(serial.data(), serial.size(), hex);
  trace::note("token %.*s not served: its serial is not in the serials setting",
              static_cast<int>(text.size()), text.data());
}

// Why is qktool list's to tell; the code says what failed, when anything did.
void trace_unusable(const Device &device) {
  trace::note("device %s/%s cannot be used (qktool list tells why)%s%s", device.info.bus,
              device.info.device, device.info.code != 0 ? ": " : "",
              device.info.code != 0 ? qk_ErrorText(device.info.code) : "");
}

template <class List, class T>
bool contains(const List &list, const T &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

SlotTable::~SlotTable() { close_all(); }

// The first identifier in the serial's order that no other slot holds.
CK_SLOT_ID SlotTable::free_id(const Serial &serial) const {
  CK_SLOT_ID id = preferred_slot_id(serial);
  // Absent slots count too, so a returning token finds its identifier still its own. If 2147483647
  // is wanted and taken, 1 is tried next.
  while (std::any_of(slots_.begin(), slots_.end(), [&](const auto &s) { return s->id == id; })) {
    id = next_slot_id(id);
  }
  return id;
}

// Slots are held by pointer, so the reference returned stays good when slots_ grows.
Slot &SlotTable::slot_for(const Serial &serial) {
  for (auto &slot : slots_) {
    if (slot->token.serial == serial) return *slot;
  }
  if (slots_.size() >= kMaxSlots) {
    // Oldest means created first, not absent longest. With every slot present nothing is dropped
    // and the table grows past kMaxSlots.
    const auto absent = std::find_if(slots_.begin(), slots_.end(),
                                     [](const auto &s) { return !s->present; });
    if (absent != slots_.end()) slots_.erase(absent);
  }
  slots_.push_back(std::make_unique<Slot>(free_id(serial), vault_, region_));
  slots_.back()->token.serial = serial;
  return *slots_.back();
}

Slot *SlotTable::slot_with_handle(int handle) {
  for (auto &slot : slots_) {
    if (slot->present && slot->token.handle == handle) return slot.get();
  }
  return nullptr;
}

bool SlotTable::served(const Device &device, const char *pid_text,
                       const std::vector<Serial> &serials) const {
  // The PID comes first, so a device with another PID is passed over without a trace note.
  if (!same_pid(device, pid_text)) return false;
  if (serials.empty() || contains(serials, serial_of(device))) return true;
  // Said once, when the token is first seen: it stays open, unused.
  if (!contains(unused_, device.handle)) trace_not_served(serial_of(device));
  return false;
}

void SlotTable::attach(Slot &slot, const Device &device) {
  slot.present = true;
  slot.token.handle = device.handle;
  slot.token.version = has(device, QK_INFO_VERSION) ? device.info.version : 0;
  slot.token.qk210 = device.info.model == QK_MODEL_QK210;
}

void SlotTable::note_event(CK_SLOT_ID id) {
  // One pending event per slot is enough: a token that went and came back within one discovery
  // gives a single event.
  if (!contains(events_, id)) events_.push_back(id);
  if (watch_) watch_->poke();
}

std::vector<CK_SLOT_ID> SlotTable::enter(const Discovered &found, const char *pid_text,
                                         const std::vector<Serial> &serials) {
  failed_ = found.rc < 0;
  if (failed_) {
    // Kept for failed_at(), which lets a caller skip another try while the folder is still this
    // one.
    failed_folder_ = found.folder;
    return {};
  }
  // Tokens found by the first successful discovery were there from the start and raise no event.
  const bool first = !scanned_;
  // Tokens still in their slots: the same handle with the same serial.
  std::vector<const Device *> fresh;
  std::vector<int> kept;
  for (const Device &device : found.devices) {
    if (device.handle < 0) {
      trace_unusable(device);
      continue;
    }
    // The handle alone is not enough: if handle 3 now reports another serial, the old slot loses
    // its token and the device counts as fresh.
    const Slot *slot = slot_with_handle(device.handle);
    if (slot != nullptr && has(device, QK_INFO_SERIAL) && slot->token.serial == serial_of(device)) {
      kept.push_back(device.handle);
    } else {
      fresh.push_back(&device);
    }
  }
  std::vector<CK_SLOT_ID> gone;
  // This must come before the fresh tokens are entered: a token back under a new handle has to
  // find its slot absent, or it would be taken for a second token with the same serial.
  for (auto &slot : slots_) {
    if (!slot->present || contains(kept, slot->token.handle)) continue;
    slot->objects.unload();
    slot->token.log_out();
    slot->token.handle = -1;   // the library dropped it without a frame
    slot->present = false;
    gone.push_back(slot->id);
    note_event(slot->id);
  }
  // The smaller serial first, so that of two serials that ask for one
  // identifier it keeps it (slot_ids.h).
  std::sort(fresh.begin(), fresh.end(),
            [](const Device *a, const Device *b) { return serial_of(*a) < serial_of(*b); });
  std::vector<int> unused;
  bool facts_missing = false;
  for (const Device *device : fresh) {
    if (!has(*device, QK_INFO_SERIAL)) {
      facts_missing = true;   // asked again at the next discovery
      unused.push_back(device->handle);
      continue;
    }
    // served() is asked first, so a refused token neither makes a slot nor pushes an absent one
    // out of the table.
    Slot *slot = served(*device, pid_text, serials) ? &slot_for(serial_of(*device)) : nullptr;
    if (slot == nullptr || slot->present) {   // of two tokens with one serial the first is served
      unused.push_back(device->handle);
      continue;
    }
    attach(*slot, *device);
    if (!first) note_event(slot->id);
  }
  // Replaced only now, because served() reads the old list in the loop above to tell whether a
  // token was already reported.
  unused_ = std::move(unused);
  folder_ = found.folder;
  // With a serial missing, current() stays false, so the next comparison asks for a discovery even
  // if the folder is unchanged.
  folder_known_ = !facts_missing;
  scanned_ = true;
  return gone;
}

Slot *SlotTable::find(CK_SLOT_ID id) {
  for (auto &slot : slots_) {
    if (slot->id == id) return slot.get();
  }
  return nullptr;
}

bool SlotTable::present(CK_SLOT_ID id) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto &s) { return s->id == id && s->present; });
}

std::vector<CK_SLOT_ID> SlotTable::ids(bool present_only) const {
  std::vector<CK_SLOT_ID> out;
  for (const auto &slot : slots_) {
    if (!present_only || slot->present) out.push_back(slot->id);
  }
  return out;
}

// Unlike in enter(), the handle is still open here and has to be closed. Forgetting the folder
// makes current() false, so a device that is still plugged in is looked for again.
void SlotTable::remove_token(Slot &slot) {
  slot.objects.unload();
  slot.token.log_out();
  if (slot.token.handle >= 0) {
    close_token(slot.token.handle);
    folder_known_ = false;
  }
  slot.token.handle = -1;
  // Tested before present is cleared, so a second call for the same slot adds no event.
  if (slot.present) note_event(slot.id);
  slot.present = false;
}

std::optional<CK_SLOT_ID> SlotTable::take_event() {
  if (events_.empty()) return std::nullopt;
  const CK_SLOT_ID id = events_.front();
  events_.erase(events_.begin());
  return id;
}

std::shared_ptr<DeviceWatch> SlotTable::watch() {
  // A failed open leaves watch_ null, and the next call tries again.
  if (!watch_) watch_ = DeviceWatch::open();
  return watch_;
}

void SlotTable::close_unused(const Discovered &found) {
  for (const Device &device : found.devices) {
    if (device.handle >= 0) close_token(device.handle);
  }
}

void SlotTable::close_all() {
  // remove_token() leaves slots_ itself unchanged, so the loop may go on over it.
  for (auto &slot : slots_) {
    if (slot->present) remove_token(*slot);
  }
  for (int handle : unused_) close_token(handle);
  unused_.clear();
  if (watch_) watch_->close();
}

}  // namespace qkp11

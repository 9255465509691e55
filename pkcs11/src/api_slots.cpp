// Slots, tokens, mechanisms and PINs: C_GetSlotList ... C_SetPIN,
// C_WaitForSlotEvent.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "api_support.h"
#include "mechanisms.h"
#include "slot_discovery.h"
#include "trace_reports.h"

using namespace qkp11;

namespace {

std::string serial_text(const Token &token) {
  char hex[2 * 8];
  return std::string(hex_text(token.serial.data(), token.serial.size(), hex));
}

const char *model_name(const Token &token) { return token.qk210 ? "QK210" : "QK10"; }

CK_VERSION version_of(const Token &token) {
  return {static_cast<CK_BYTE>(token.version >> 8), static_cast<CK_BYTE>(token.version & 0xFF)};
}

template <class T>
CK_RV copy_list(const std::vector<T> &items, T *out, CK_ULONG *count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG room = *count;
  *count = items.size();
  if (out == nullptr) return CKR_OK;
  if (room < items.size()) return CKR_BUFFER_TOO_SMALL;
  std::copy(items.begin(), items.end(), out);
  return CKR_OK;
}

// f(State &, Slot &) for a slot with its token present.
template <class F>
CK_RV with_token(CK_SLOT_ID id, F &&f) {
  return with_slot(id, [&](State &state) {
    Slot *slot = state.slots.find(id);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    return f(state, *slot);
  });
}

}  // namespace

namespace qkp11::entry {

// Every call compares the device folder with the one the last discovery saw
// and looks for tokens again only when it changed (slot_discovery.h). A
// discovery that could not run is never "no tokens": a later one keeps the
// list the last one found, the first one is an error, and the next call
// tries again.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                    CK_ULONG_PTR pulCount) {
  // The list call after a size query answers what the query found, also
  // when its discovery could not run.
  return with_current_slots(SlotNeed{nullptr, pSlotList == nullptr}, [&](State &state) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (!state.configured) report_unconfigured();
    if (state.configured && !state.slots.scanned()) return CKR_DEVICE_ERROR;
    return copy_list(state.slots.ids(tokenPresent != CK_FALSE), pSlotList, pulCount);
  });
}

// Whether the token is present is up to the device folder, as in the list.
CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return with_current_slots(SlotNeed{}, [&](State &state) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const Slot *slot = state.slots.find(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    *pInfo = CK_SLOT_INFO{};
    const std::string description = "QK token slot " + serial_text(slot->token);
    copy_padded(pInfo->slotDescription, sizeof pInfo->slotDescription, description);
    copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "qktoken");
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->present ? CKF_TOKEN_PRESENT : 0);
    pInfo->hardwareVersion = version_of(slot->token);
    pInfo->firmwareVersion = version_of(slot->token);
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return with_token(slotID, [&](State &state, Slot &slot) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const Token &token = slot.token;
    *pInfo = CK_TOKEN_INFO{};
    const std::string serial = serial_text(token);
    copy_padded(pInfo->label, sizeof pInfo->label, std::string(model_name(token)) + " " + serial);
    copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "qktoken");
    copy_padded(pInfo->model, sizeof pInfo->model, model_name(token));
    copy_padded(pInfo->serialNumber, sizeof pInfo->serialNumber, serial);
    pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                   CKF_TOKEN_INITIALIZED | token.pin_flags();
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = state.session_count(slot.id, false);
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = state.session_count(slot.id, true);
    pInfo->ulMaxPinLen = kPinTextLength;
    pInfo->ulMinPinLen = kPinTextLength;
    const std::size_t capacity = slot.objects.store_capacity();
    pInfo->ulTotalPublicMemory = capacity;
    pInfo->ulFreePublicMemory =
        slot.objects.loaded() ? capacity - std::min(capacity, slot.objects.store_used())
                              : CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = version_of(token);
    pInfo->firmwareVersion = version_of(token);
    copy_padded(pInfo->utcTime, sizeof pInfo->utcTime, "");
    return CKR_OK;
  });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
  return with_token(slotID, [&](State &, Slot &) {
    std::vector<CK_MECHANISM_TYPE> types;
    for (const MechanismEntry &e : mechanism_table()) types.push_back(e.type);
    return copy_list(types, pMechanismList, pulCount);
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                         CK_MECHANISM_INFO_PTR pInfo) {
  return with_token(slotID, [&](State &, Slot &) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const MechanismEntry *entry = find_mechanism(type);
    if (entry == nullptr) return CKR_MECHANISM_INVALID;
    *pInfo = mechanism_info(*entry);
    return CKR_OK;
  });
}

// The token's key pair cannot be erased, so there is nothing to initialise.
CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  return with_token(slotID, [](State &, Slot &) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return with_session(hSession, [&](State &, Session &session, Slot &slot) {
    if (slot.token.login() != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
    if (!session.rw) return CKR_SESSION_READ_ONLY;
    return slot.token.init_user_pin(pPin, ulPinLen);
  });
}

// The token has no command that sets the security officer's PIN.
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return with_session(hSession, [&](State &, Session &session, Slot &slot) {
    if (!session.rw) return CKR_SESSION_READ_ONLY;
    if (slot.token.login() == Login::kSo) return CKR_FUNCTION_NOT_SUPPORTED;
    return slot.token.change_user_pin(pOldPin, ulOldLen, pNewPin, ulNewLen);
  });
}

// A slot whose token came or went since the last call. Blocking, it sleeps
// in the device watch (no frame, no timer) and looks again whenever the
// device folder changed; C_Finalize in another thread wakes it with
// CKR_CRYPTOKI_NOT_INITIALIZED. The watch is made before the first look, so
// a change between the look and the sleep is not missed.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  const bool block = (flags & CKF_DONT_BLOCK) == 0;
  std::shared_ptr<DeviceWatch> watch;
  CK_RV rv = with_state([&](State &state) {
    if (pSlot == nullptr || pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    if (block) watch = state.slots.watch();
    return block && !watch ? CKR_FUNCTION_FAILED : CKR_OK;
  });
  while (rv == CKR_OK) {
    rv = with_current_slots(SlotNeed{}, [&](State &state) {
      const std::optional<CK_SLOT_ID> slot = state.slots.take_event();
      if (slot) *pSlot = *slot;
      return slot ? CKR_OK : CKR_NO_EVENT;
    });
    if (rv != CKR_NO_EVENT || !block) return rv;
    rv = watch->wait() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  return rv;
}

}  // namespace qkp11::entry

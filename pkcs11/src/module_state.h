// The module's state between C_Initialize and C_Finalize, the lock that
// guards it, and the wrappers every C_* function runs in: a call before
// C_Initialize, or in a child made by fork() before it called C_Initialize
// itself, gets CKR_CRYPTOKI_NOT_INITIALIZED and touches nothing; no
// exception leaves them.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "crypto_ops.h"
#include "handle_registry.h"
#include "module_settings.h"
#include "objects.h"
#include "pin_vault.h"
#include "slot_table.h"

namespace qkp11 {

struct Session {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_SLOT_ID slot_id = 0;
  bool rw = false;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t next_found = 0;
  std::array<std::unique_ptr<Operation>, 5> ops;   // by OpKind
  std::vector<Object> objects;                     // session objects
  uint32_t next_uid = 1;                           // of its next session object

  std::unique_ptr<Operation> &op(OpKind kind) { return ops[static_cast<std::size_t>(kind)]; }
};

struct State {
  State(const ModuleSettings &module_settings, bool have_settings)
      : settings(module_settings), configured(have_settings) {}

  ModuleSettings settings;
  bool configured;                      // false: no settings file, no token served
  PinVault vault;                       // before the slots, which use it
  SlotTable slots{vault, settings.store};
  std::map<CK_SESSION_HANDLE, Session> sessions;
  HandleRegistry handles;
  CK_SESSION_HANDLE next_session = 1;
  std::vector<CK_SLOT_ID> removed;      // tokens found gone during this call
  // Sessions whose token went: every call on one answers CKR_DEVICE_REMOVED.
  std::set<CK_SESSION_HANDLE> ended_by_removal;

  void token_gone(CK_SLOT_ID slot) { removed.push_back(slot); }
  // Ends the sessions of every token found gone and closes its handle.
  void settle_removals();
  // The token of slot went: its sessions end, and so do its object handles.
  void end_sessions(CK_SLOT_ID slot);
  void close_session(CK_SESSION_HANDLE handle);
  // The application's login on slot ended: its private session objects go.
  void login_ended(CK_SLOT_ID slot);
  std::size_t session_count(CK_SLOT_ID slot, bool rw_only) const;
};

CK_RV initialize(CK_VOID_PTR init_args);
CK_RV finalize(CK_VOID_PTR reserved);

// Holds the module lock for one call.
class StateLock {
 public:
  StateLock();
  ~StateLock();
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
  State *state() const { return state_; }

 private:
  void *module_ = nullptr;
  State *state_ = nullptr;
};

// Held while a discovery runs and its findings are entered (slot_discovery.h),
// before the module lock: one discovery at a time, without the module lock
// for its exchanges. Without wait, it is held only when it was free. Holds
// nothing in a process that has no module (a child made by fork() before its
// own C_Initialize).
class DiscoveryLock {
 public:
  explicit DiscoveryLock(bool wait);
  ~DiscoveryLock();
  DiscoveryLock(const DiscoveryLock &) = delete;
  DiscoveryLock &operator=(const DiscoveryLock &) = delete;
  bool held() const { return module_ != nullptr; }

 private:
  void *module_ = nullptr;
};

// OpenSSL errors the module's own checks raise (a failed padding check, say)
// are not left in the application's error queue.
class OpenSslErrors {
 public:
  OpenSslErrors();
  ~OpenSslErrors();
  OpenSslErrors(const OpenSslErrors &) = delete;
  OpenSslErrors &operator=(const OpenSslErrors &) = delete;
};

template <class F>
CK_RV guarded(F &&f) noexcept {
  try {
    const OpenSslErrors errors;
    return f();
  } catch (const std::bad_alloc &) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// f(State &) under the module lock.
template <class F>
CK_RV with_state(F &&f) noexcept {
  return guarded([&] {
    StateLock held;   // not "lock": the library's header has a global of that name
    if (held.state() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = f(*held.state());
    held.state()->settle_removals();
    return rv;
  });
}

// f(State &, Session &, Slot &) for an open session; a token found gone
// during the call ends its slot's sessions, a login ended during it (a
// cached PIN the token refused) its private session objects.
template <class F>
CK_RV with_session(CK_SESSION_HANDLE handle, F &&f) noexcept {
  return with_state([&](State &state) {
    const auto it = state.sessions.find(handle);
    if (it == state.sessions.end()) {
      return state.ended_by_removal.contains(handle) ? CKR_DEVICE_REMOVED : CKR_SESSION_HANDLE_INVALID;
    }
    Session &session = it->second;
    Slot *slot = state.slots.find(session.slot_id);
    if (slot == nullptr || !slot->present) return CKR_DEVICE_REMOVED;
    const Login before = slot->token.login();
    const CK_RV rv = f(state, session, *slot);
    if (before != Login::kNone && slot->token.login() == Login::kNone) state.login_ended(slot->id);
    if (rv == CKR_DEVICE_REMOVED) state.token_gone(slot->id);
    return rv;
  });
}

}  // namespace qkp11

#include "module_state.h"

#include <openssl/err.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "trace_reports.h"

namespace qkp11 {
namespace {

// One per process. A child made by fork() finds its parent's here and
// leaves it alone: its mutex may be held by a thread the child does not
// have, and its tokens are the parent's. The child's C_Initialize makes one
// of its own; the parent's is never freed in the child (its PIN page is
// already empty there).
struct Module {
  explicit Module(pid_t owner) : pid(owner) {
    pthread_mutex_init(&mutex, nullptr);
    pthread_mutex_init(&discovery, nullptr);
  }
  pid_t pid;
  pthread_mutex_t mutex;
  // Held for a discovery and the entering of its findings, before mutex:
  // one discovery at a time, while mutex stays free for everything else.
  pthread_mutex_t discovery;
  State *state = nullptr;
};

std::atomic<Module *> g_module{nullptr};

Module *own_module() {
  Module *m = g_module.load(std::memory_order_acquire);
  return (m != nullptr && m->pid == getpid()) ? m : nullptr;
}

Module *own_or_new_module() {
  Module *m = g_module.load(std::memory_order_acquire);
  while (m == nullptr || m->pid != getpid()) {
    auto *fresh = new Module(getpid());
    if (g_module.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;   // another thread of this process was first; m is now its module
  }
  return m;
}

class ModuleLock {
 public:
  explicit ModuleLock(Module *m) : m_(m) { pthread_mutex_lock(&m_->mutex); }
  ~ModuleLock() { pthread_mutex_unlock(&m_->mutex); }
  ModuleLock(const ModuleLock &) = delete;
  ModuleLock &operator=(const ModuleLock &) = delete;

 private:
  Module *m_;
};

// The four mutex callbacks come all or none.
CK_RV check_init_args(const CK_C_INITIALIZE_ARGS *args) {
  if (args == nullptr) return CKR_OK;
  if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  // The library inside locks with the system's primitives; it cannot be
  // made to use the application's callbacks alone.
  if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  return CKR_OK;
}

}  // namespace

CK_RV initialize(CK_VOID_PTR init_args) {
  const CK_RV rv = check_init_args(static_cast<const CK_C_INITIALIZE_ARGS *>(init_args));
  if (rv != CKR_OK) return rv;
  Module *m = own_or_new_module();
  ModuleLock lock(m);
  if (m->state != nullptr) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  ModuleSettings settings;
  std::string problem;
  const SettingsStatus status = load_module_settings(settings, &problem);
  report_settings(status, settings, problem);
  if (status == SettingsStatus::kRefused) return CKR_GENERAL_ERROR;
  m->state = new State(settings, status == SettingsStatus::kLoaded);
  return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  Module *m = own_module();
  if (m == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  ModuleLock lock(m);
  if (m->state == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  State *state = m->state;
  m->state = nullptr;
  state->sessions.clear();
  state->slots.close_all();
  delete state;
  return CKR_OK;
}

OpenSslErrors::OpenSslErrors() { ERR_set_mark(); }
OpenSslErrors::~OpenSslErrors() { ERR_pop_to_mark(); }

StateLock::StateLock() {
  Module *m = own_module();
  if (m == nullptr) return;
  pthread_mutex_lock(&m->mutex);
  module_ = m;
  state_ = m->state;
}

StateLock::~StateLock() {
  if (module_ != nullptr) pthread_mutex_unlock(&static_cast<Module *>(module_)->mutex);
}

DiscoveryLock::DiscoveryLock(bool wait) {
  Module *m = own_module();
  if (m == nullptr) return;
  if (wait) {
    pthread_mutex_lock(&m->discovery);
  } else if (pthread_mutex_trylock(&m->discovery) != 0) {
    return;
  }
  module_ = m;
}

DiscoveryLock::~DiscoveryLock() {
  if (module_ != nullptr) pthread_mutex_unlock(&static_cast<Module *>(module_)->discovery);
}

void State::settle_removals() {
  for (CK_SLOT_ID id : removed) {
    end_sessions(id);
    if (Slot *slot = slots.find(id)) slots.remove_token(*slot);
  }
  removed.clear();
}

void State::end_sessions(CK_SLOT_ID slot) {
  std::erase_if(sessions, [&](const auto &entry) {
    if (entry.second.slot_id != slot) return false;
    ended_by_removal.insert(entry.first);
    return true;
  });
  handles.drop_slot(slot);
}

void State::close_session(CK_SESSION_HANDLE handle) {
  const auto it = sessions.find(handle);
  if (it == sessions.end()) return;
  const CK_SLOT_ID slot_id = it->second.slot_id;
  sessions.erase(it);
  handles.drop_session(handle);
  // The login belongs to the application's sessions: it ends with the last.
  if (session_count(slot_id, false) == 0) {
    Slot *slot = slots.find(slot_id);
    if (slot != nullptr && slot->token.login() != Login::kNone) {
      slot->token.log_out();
      login_ended(slot_id);
    }
  }
}

void State::login_ended(CK_SLOT_ID slot) {
  handles.drop_private_session_objects(slot);
  for (auto &[handle, session] : sessions) {
    if (session.slot_id == slot) std::erase_if(session.objects, [](const Object &o) { return o.is_private(); });
  }
}

std::size_t State::session_count(CK_SLOT_ID slot, bool rw_only) const {
  std::size_t n = 0;
  for (const auto &[handle, session] : sessions) {
    if (session.slot_id == slot && (!rw_only || session.rw)) ++n;
  }
  return n;
}

}  // namespace qkp11

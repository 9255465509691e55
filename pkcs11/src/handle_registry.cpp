/*
 * Keeps a map from handle number to ObjectRef. handle_for() searches it by value and adds what is
 * missing, find() looks up by number, and the drop functions erase entries, so an object seen
 * again after a drop gets a new number.
 */
#include "handle_registry.h"

#include <algorithm>

namespace qkp11 {

CK_OBJECT_HANDLE HandleRegistry::handle_for(const ObjectRef &ref) {
  // Equality compares all fields, so the same uid with another modulus gets its own handle.
  const auto it = std::find_if(refs_.begin(), refs_.end(),
                               [&](const auto &entry) { return entry.second == ref; });
  if (it != refs_.end()) return it->first;
  const CK_OBJECT_HANDLE handle = next_++;
  refs_.emplace(handle, ref);
  return handle;
}

const ObjectRef *HandleRegistry::find(CK_OBJECT_HANDLE handle) const {
  const auto it = refs_.find(handle);
  return it != refs_.end() ? &it->second : nullptr;
}

template <class Pred>
void HandleRegistry::drop_if(Pred &&pred) {
  std::erase_if(refs_, [&](const auto &entry) { return pred(entry.second); });
}

void HandleRegistry::drop(CK_OBJECT_HANDLE handle) { refs_.erase(handle); }

void HandleRegistry::drop_session(CK_SESSION_HANDLE session) {
  drop_if([&](const ObjectRef &r) { return r.session == session; });
}

void HandleRegistry::drop_private_session_objects(CK_SLOT_ID slot) {
  // A session of 0 marks a token object, whose handle stays.
  drop_if([&](const ObjectRef &r) { return r.slot == slot && r.session != 0 && r.is_private; });
}

void HandleRegistry::drop_slot(CK_SLOT_ID slot) {
  drop_if([&](const ObjectRef &r) { return r.slot == slot; });
}

}  // namespace qkp11

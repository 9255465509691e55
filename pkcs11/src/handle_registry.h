// Object handles of one initialisation of the module. A handle names one
// object for as long as it lives: a token object keeps its handle across
// reloads of the store while it is the same object (same store id; for the
// key halves, the same modulus), a session object's handle ends with its
// session, or with the login when the object is private (such objects are
// destroyed then). Handles are never used twice.
#pragma once

#include <cstdint>
#include <map>

#include "p11.h"

namespace qkp11 {

struct ObjectRef {
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;   // the owning session; 0 for a token object
  uint32_t uid = 0;
  Bytes modulus;                   // the key halves: of the key they belong to
  bool is_private = false;
  bool operator==(const ObjectRef &) const = default;
};

class HandleRegistry {
 public:
  // The handle of ref, made when it has none yet.
  CK_OBJECT_HANDLE handle_for(const ObjectRef &ref);
  // Null for a handle never made or dropped.
  const ObjectRef *find(CK_OBJECT_HANDLE handle) const;

  void drop(CK_OBJECT_HANDLE handle);
  void drop_session(CK_SESSION_HANDLE session);
  void drop_private_session_objects(CK_SLOT_ID slot);
  void drop_slot(CK_SLOT_ID slot);

 private:
  template <class Pred>
  void drop_if(Pred &&pred);

  std::map<CK_OBJECT_HANDLE, ObjectRef> refs_;
  CK_OBJECT_HANDLE next_ = 1;
};

}  // namespace qkp11

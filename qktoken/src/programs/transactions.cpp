// Transactions whose logins never outlive their program: the library's
// transactions, with the token's login mark set before every PIN and
// cleared once the token answered the reset (see programs.h).
#include <errno.h>
#include <pthread.h>

#include "programs/login_marks.h"
#include "programs/programs.h"
#include "protocol.h"
#include "qk210hid/rescan.h"
#include "qktoken.h"

namespace qk::programs {
namespace {

constexpr int kNoMark = -1;

// What the calling thread holds of one token: its transactions on it, and
// whether one of them logged in and was not reset since. Kept per thread,
// because a transaction belongs to its thread; a token is told by its mark,
// so that two handles of one token count as one.
struct TokenHold {
  int key = 0;
  int depth = 0;
  bool logged_in = false;
};

struct ThreadHolds {
  TokenHold holds[kMaxEntries];
  int count = 0;
};

thread_local ThreadHolds t_holds;

// A child made by fork is in no transaction (the library drops it from
// them), so it holds nothing of its parent's tokens either.
void forget_holds_in_child() { t_holds = ThreadHolds{}; }

struct ForkHandler {
  ForkHandler() { pthread_atfork(nullptr, nullptr, forget_holds_in_child); }
};
const ForkHandler g_fork_handler;

// The token's mark, or kNoMark for a device whose names are no USB address.
// The entry is stable while the caller is inside a transaction on it.
int mark_of(int handle) {
  unsigned bus = 0, device = 0;
  return entry_address(handle, &bus, &device) ? mark_index(bus, device) : kNoMark;
}

// A key for the token of handle: its mark, or a key of the handle alone.
int key_of(int handle) {
  const int mark = mark_of(handle);
  return mark != kNoMark ? mark : -2 - handle;
}

TokenHold *find_hold(int key) {
  for (int i = 0; i < t_holds.count; ++i) {
    if (t_holds.holds[i].key == key) return &t_holds.holds[i];
  }
  return nullptr;
}

TokenHold *add_hold(int key) {
  if (TokenHold *h = find_hold(key)) return h;
  if (t_holds.count == kMaxEntries) return nullptr;
  TokenHold &h = t_holds.holds[t_holds.count++];
  h = TokenHold{key, 0, false};
  return &h;
}

void remove_hold(const TokenHold *h) {
  const int i = static_cast<int>(h - t_holds.holds);
  t_holds.holds[i] = t_holds.holds[--t_holds.count];
}

// Inside the outermost transaction on the token: a mark found set was left
// by a holder that is gone. An unreadable set holds no mark of ours.
int log_off_dead_holder(int handle, int mark) {
  bool set = false;
  if (mark == kNoMark || read_mark(mark, &set) != 0 || !set) return QK_OK;
  const int rc = QK_LogOff(handle, 0);
  if (rc == QK_OK) clear_mark(mark);
  return rc;
}

}  // namespace

int begin_transaction(int handle) {
  if (const int rc = qk_BeginTransaction(handle)) return rc;
  TokenHold *hold = add_hold(key_of(handle));
  if (hold == nullptr) {  // more tokens than the table holds: cannot be
    qk_EndTransaction(handle);
    return -ENOSPC;
  }
  if (hold->depth++ > 0) return QK_OK;
  const int rc = log_off_dead_holder(handle, mark_of(handle));
  if (rc != QK_OK) {
    remove_hold(hold);
    qk_EndTransaction(handle);
  }
  return rc;
}

int log_in(int handle, unsigned pin_kind, const char *pin_text) {
  TokenHold *hold = find_hold(key_of(handle));
  if (hold == nullptr || hold->depth == 0) return -EPERM;
  const int mark = mark_of(handle);
  if (mark == kNoMark) return -EINVAL;
  if (const int rc = set_mark(mark)) return rc;
  const int rc = qk_Verify(handle, pin_kind, pin_text);
  if (rc > 0 && !hold->logged_in) {
    clear_mark(mark);  // refused: no login was made
  } else if (rc <= 0) {
    hold->logged_in = true;  // made, or perhaps made before the transfer failed
  }
  return rc;
}

int reset_security_state(int handle) {
  const int rc = qk_ResetSecurityState(handle);
  TokenHold *hold = find_hold(key_of(handle));
  // Only under the token's lock: outside a transaction another holder may
  // have set the mark since.
  if (rc == QK_OK && hold != nullptr && hold->depth > 0) {
    hold->logged_in = false;
    const int mark = mark_of(handle);
    if (mark != kNoMark) clear_mark(mark);
  }
  return rc;
}

int end_transaction(int handle) {
  TokenHold *hold = find_hold(key_of(handle));
  int reset_rc = QK_OK;
  if (hold != nullptr && hold->depth == 1 && hold->logged_in) reset_rc = reset_security_state(handle);
  if (hold != nullptr && --hold->depth == 0) remove_hold(hold);
  const int rc = qk_EndTransaction(handle);
  return reset_rc != QK_OK ? reset_rc : rc;
}

}  // namespace qk::programs

// The programs' discovery and close: the device layer's rescan in its steps
// under one DiscoveryGuard, and the registrations of the entries it adds and
// drops.
#include <algorithm>
#include <cstddef>

#include "internal.h"
#include "programs/programs.h"
#include "qk210api/registry.h"
#include "qk210hid/rescan.h"
#include "qk210hid/settings.h"
#include "qktoken.h"

namespace qk::programs {
namespace {

constexpr unsigned kFacts = kSerial | kVersion;

// Reported open entries that the calling process is not registered on: the
// device layer's QK_Open and RemoveThread leave such entries, and so does
// qk_OpenToken with a full row. Their places in devices, into slots.
// Registrations change only under the table lock, which the discovery holds,
// so what is found here still holds at the commit.
int find_unregistered(const Device *devices, int reported, int *slots) {
  int n = 0;
  for (int i = 0; i < reported && n < kMaxEntries; ++i) {
    if (devices[i].handle >= 0 && !api::caller_registered(devices[i].handle)) slots[n++] = i;
  }
  return n;
}

// The caller joins the entry's registrations; a token whose row has no room
// for it cannot be used by this process.
void register_caller(Device &d) {
  const int rc = api::register_caller_locked(d.handle);
  if (rc == QK_OK) return;
  d.handle = -1;
  d.info.state = QK_TOKEN_NO_ANSWER;
  d.info.code = rc;
}

struct Unregistered {
  int slots[kMaxEntries] = {};
  int count = 0;
};

void commit(const RescanPlan &plan, const Unregistered &unregistered, Device *devices) {
  rescan_commit_locked(plan);
  for (int i = 0; i < plan.gone_count; ++i) api::clear_row_locked(plan.gone[i]);
  for (int i = 0; i < plan.fresh_count; ++i) {
    const RescanPlan::Fresh &f = plan.fresh[i];
    api::register_alone_locked(f.entry);
    devices[f.slot].handle = f.entry;
  }
  for (int i = 0; i < unregistered.count; ++i) register_caller(devices[unregistered.slots[i]]);
}

}  // namespace

int refresh(unsigned facts, Device *devices, int max, int *count) {
  if (count == nullptr || max < 0 || (devices == nullptr && max > 0)) return QK_ERR_INVALID_PARAMETER;
  settings_ensure_loaded();
  if (const int rc = api::set_up_semaphore()) return rc;
  DiscoveryGuard guard;
  if (guard.error() != 0) return guard.error();
  RescanPlan plan;
  const int rc = rescan_probe(plan, facts & kFacts, devices, max, count);
  Unregistered unregistered;
  if (rc != QK_OK) {
    rescan_abandon(plan);
  } else {
    unregistered.count = find_unregistered(devices, std::min(max, *count), unregistered.slots);
  }
  if (plan.needs_commit() || unregistered.count > 0) {
    guard.make_exclusive();
    commit(plan, unregistered, devices);
  }
  return rc;
}

int close_quietly(int handle) {
  if (!api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  bool row_left_empty = false;
  if (const int rc = api::remove_caller(handle, &row_left_empty)) return rc;
  if (!row_left_empty) return QK_OK;
  return close_without_log_off(handle);
}

}  // namespace qk::programs

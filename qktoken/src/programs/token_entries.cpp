// The programs' discovery and close: the device layer's rescan in its steps
// under one DiscoveryGuard, and the registrations of the entries it adds and
// drops.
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

void commit(const RescanPlan &plan, Device *devices) {
  rescan_commit_locked(plan);
  for (int i = 0; i < plan.gone_count; ++i) api::clear_row_locked(plan.gone[i]);
  for (int i = 0; i < plan.fresh_count; ++i) {
    const RescanPlan::Fresh &f = plan.fresh[i];
    api::register_alone_locked(f.entry);
    devices[f.slot].handle = f.entry;
  }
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
  if (rc != QK_OK) rescan_abandon(plan);
  if (plan.needs_commit()) {
    guard.make_exclusive();
    commit(plan, devices);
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

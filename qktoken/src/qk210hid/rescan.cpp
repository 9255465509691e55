// The discovery of this project's programs, in the device layer: one scan of
// the buses without the pause; a probe only of the devices that no open entry
// holds; open entries whose device file is gone dropped without a frame.
// Open entries are never moved, so handles stay valid across rescans.
#include "qk210hid/rescan.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal.h"
#include "qk210hid/device_table.h"
#include "qk210hid/probe.h"
#include "qk210hid/usb_io.h"
#include "qktoken.h"

namespace qk {
namespace {

// Entries are handed out in turn, so that an entry dropped by one rescan is
// given to another device as late as possible. Only under the table lock.
int g_next_entry = 0;

bool is_open(const QK_DEVICE_ENTRY &e) { return e.hDevice != nullptr && e.wOpened != 0; }

bool same_name(const UsbDevice &a, const UsbDevice &b) {
  return std::strcmp(a.name.bus, b.name.bus) == 0 && std::strcmp(a.name.device, b.name.device) == 0;
}

// The devices of the last scan with the tokens' identifiers.
template <typename Visit>
void for_each_token_device(Visit visit) {
  for (const UsbDevice &dev : ScannedDevices()) {
    if (is_token(dev)) visit(dev);
  }
}

bool listed(const UsbDevice &device) {
  bool found = false;
  for_each_token_device([&](const UsbDevice &dev) { found = found || same_name(device, dev); });
  return found;
}

// The open file is still the one its path names: not unlinked (a pulled-out
// device) and not replaced by another device under the same name. Without a
// proven descriptor only the name can tell.
bool file_still_there(const DeviceFile &f) {
  if (f.fd < 0) return true;
  struct stat open_st {};
  if (fstat(f.fd, &open_st) != 0 || open_st.st_dev != f.dev || open_st.st_ino != f.ino) return false;
  if (open_st.st_nlink == 0) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", f.fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  struct stat named {};
  return stat(path, &named) == 0 && named.st_dev == f.dev && named.st_ino == f.ino;
}

bool gone(const QK_DEVICE_ENTRY &e) { return !listed(e.device) || !file_still_there(e.file); }

bool in_list(const int *list, int n, int value) {
  for (int i = 0; i < n; ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

// The open entry that holds dev, when there is one that is not gone.
int open_entry_of(const RescanPlan &plan, const UsbDevice &dev) {
  for (int h = 0; h < kMaxEntries; ++h) {
    const QK_DEVICE_ENTRY &e = m_qklist[h];
    if (is_open(e) && !plan.reserved[h] && same_name(e.device, dev) &&
        !in_list(plan.gone, plan.gone_count, h)) {
      return h;
    }
  }
  return -1;
}

// The table's reference to the device of a closed entry is valid only while
// the scan lists it under the entry's names; a reference to a device no
// longer listed may have been given to another.
bool record_stale(const QK_DEVICE_ENTRY &e) {
  bool valid = false;
  for_each_token_device([&](const UsbDevice &dev) {
    valid = valid || (dev.ref == e.device.ref && same_name(e.device, dev));
  });
  return !valid;
}

void find_gone_and_stale(RescanPlan &plan) {
  for (int h = 0; h < kMaxEntries; ++h) {
    const QK_DEVICE_ENTRY &e = m_qklist[h];
    if (is_open(e)) {
      if (gone(e)) plan.gone[plan.gone_count++] = h;
    } else if (e.hDevice == nullptr && e.entered && record_stale(e)) {
      plan.stale[plan.stale_count++] = h;
    }
  }
}

bool free_for(const RescanPlan &plan, int h) {
  const QK_DEVICE_ENTRY &e = m_qklist[h];
  return !plan.reserved[h] && e.hDevice == nullptr && !in_list(plan.stale, plan.stale_count, h);
}

// An entry for a probe of dev: the closed entry that last held it (as in a
// child after fork), else the next one in turn that holds nothing, else the
// next closed one. The entry starts empty. -1 when all are in use.
int reserve_entry(RescanPlan &plan, const UsbDevice &dev) {
  int chosen = -1;
  for (int h = 0; h < kMaxEntries && chosen < 0; ++h) {
    if (free_for(plan, h) && same_name(m_qklist[h].device, dev)) chosen = h;
  }
  for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
    for (int i = 0; i < kMaxEntries && chosen < 0; ++i) {
      const int h = (g_next_entry + i) % kMaxEntries;
      if (free_for(plan, h) && (pass == 1 || !m_qklist[h].entered)) chosen = h;
    }
  }
  if (chosen < 0) return -1;
  plan.reserved[chosen] = true;
  g_next_entry = (chosen + 1) % kMaxEntries;
  forget_token(m_qklist[chosen]);
  return chosen;
}

void report_open_entry(int h, unsigned facts, programs::Device &d) {
  QK_DEVICE_ENTRY &e = m_qklist[h];
  complete_facts(h, facts);  // a fact that cannot be read now stays missing
  facts_to_info(e.facts, d.info);
  copy_name(d.info.bus, e.device.name.bus);
  copy_name(d.info.device, e.device.name.device);
  d.info.state = QK_TOKEN_USABLE;
  d.handle = h;
}

void report_no_room(const UsbDevice &dev, programs::Device &d) {
  copy_name(d.info.bus, dev.name.bus);
  copy_name(d.info.device, dev.name.device);
  d.info.state = QK_TOKEN_NO_ANSWER;
  d.info.code = -ENOSPC;
}

// Probes dev into a reserved entry; a usable token stays open there.
int probe_new(RescanPlan &plan, const UsbDevice &dev, unsigned facts, int slot, programs::Device &d) {
  const int h = reserve_entry(plan, dev);
  if (h < 0) {
    report_no_room(dev, d);
    return QK_OK;
  }
  const int rc = describe_device(dev, h, facts, true, d.info);
  if (rc == QK_OK && d.info.state == QK_TOKEN_USABLE) {
    plan.fresh[plan.fresh_count++] = {h, slot};
  } else {
    plan.reserved[h] = false;
  }
  return rc;
}

void drop_entry(QK_DEVICE_ENTRY &e) {
  if (e.hDevice != nullptr) close_device(e);
  forget_device(e);
  forget_token(e);
}

}  // namespace

int rescan_probe(RescanPlan &plan, unsigned facts, programs::Device *devices, int max, int *count) {
  usb_io().scan_once();
  find_gone_and_stale(plan);
  int total = 0;
  int rc = QK_OK;
  for_each_token_device([&](const UsbDevice &dev) {
    const int slot = total++;
    if (slot >= max || rc != QK_OK) return;
    programs::Device &d = devices[slot];
    std::memset(&d, 0, sizeof d);
    d.handle = -1;
    const int h = open_entry_of(plan, dev);
    if (h >= 0) {
      report_open_entry(h, facts, d);
    } else {
      rc = probe_new(plan, dev, facts, slot, d);
    }
  });
  if (rc == QK_OK) *count = total;
  return rc;
}

void rescan_abandon(RescanPlan &plan) {
  for (int i = 0; i < plan.fresh_count; ++i) drop_entry(m_qklist[plan.fresh[i].entry]);
  plan.fresh_count = 0;
}

void rescan_commit_locked(const RescanPlan &plan) {
  for (int i = 0; i < plan.gone_count; ++i) drop_entry(m_qklist[plan.gone[i]]);
  for (int i = 0; i < plan.stale_count; ++i) m_qklist[plan.stale[i]].entered = false;
  for (int i = 0; i < plan.fresh_count; ++i) {
    QK_DEVICE_ENTRY &e = m_qklist[plan.fresh[i].entry];
    e.entered = true;
    e.wOpened = 1;
  }
  int entered = 0;
  for (int h = 0; h < kMaxEntries; ++h) {
    if (m_qklist[h].entered) entered = h + 1;
  }
  __atomic_store_n(&m_qknum, entered, __ATOMIC_RELEASE);
}

bool entry_address(int handle, unsigned *bus, unsigned *device) {
  if (!handle_in_table(handle)) return false;
  const SharedGuard guard;  // the names change only under the exclusive lock
  return usb_address(m_qklist[handle].device.name, bus, device);
}

}  // namespace qk

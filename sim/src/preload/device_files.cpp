#include "device_files.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace qksim::preload {

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

bool parse_number(const char *&p, int digits_max, int &out) {
  int n = 0, digits = 0;
  while (*p >= '0' && *p <= '9' && digits < digits_max) n = n * 10 + (*p++ - '0'), ++digits;
  out = n;
  return digits > 0;
}

}  // namespace

Owner owner_of(int fd, Location &loc) {
  const char *root_env = getenv("USB_DEVFS_PATH");
  if (!root_env || !*root_env) return Owner::Other;
  char root[PATH_MAX], link[PATH_MAX + 32], self[64];
  if (!realpath(root_env, root)) return Owner::Other;
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(self, link, sizeof link - 1);
  if (n <= 0) return Owner::Other;
  link[n] = 0;
  size_t root_len = strlen(root);
  if (strncmp(link, root, root_len) != 0 || link[root_len] != '/') return Owner::Other;
  const char *p = link + root_len + 1;
  if (!parse_number(p, 3, loc.bus) || *p++ != '/' || !parse_number(p, 3, loc.devnum)) return Owner::Other;
  if (*p == 0) return Owner::Simulated;
  return strcmp(p, kDeletedSuffix) == 0 ? Owner::Unplugged : Owner::Other;
}

}  // namespace qksim::preload

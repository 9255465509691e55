#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qksim {

bool write_private_file(const std::string &path, const void *data, size_t size, std::string &error, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A fresh name made with O_EXCL: nothing planted under it is followed or
  // overwritten, and the rename replaces a link at `path` instead of
  // writing through it.
  std::string templ = dir + "/." + base + ".XXXXXX";
  std::vector<char> tmp(templ.begin(), templ.end());
  tmp.push_back(0);
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = templ + ": " + std::strerror(errno);
    return false;
  }
  bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && write(fd, data, size) == static_cast<ssize_t>(size);
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.data(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    unlink(tmp.data());
    return false;
  }
  return true;
}

bool write_private_file(const std::string &path, const std::string &text, std::string &error) {
  return write_private_file(path, text.data(), text.size(), error);
}

}  // namespace qksim

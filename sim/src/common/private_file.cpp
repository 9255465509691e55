#include "private_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qksim {

namespace {

constexpr int kNameAttempts = 64;

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

bool check_folder(int fd, const std::string &path, std::string &error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return error = errno_text(path), false;
  if (st.st_uid != geteuid()) {
    error = path + ": refused: the folder belongs to user " + std::to_string(st.st_uid) +
            ", not to you; it is to hold the tokens' PINs and keys";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error = path + ": refused: group or others may write the folder, which is to hold the tokens' PINs and"
                   " keys (chmod go-w it)";
    return false;
  }
  return true;
}

// ".name.<16 hex digits>", random where the kernel gives randomness.
std::string aside_name(const std::string &name) {
  static std::atomic<uint32_t> counter;
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = static_cast<uint64_t>(getpid()) << 32 | counter.fetch_add(1);
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
  return "." + name + "." + suffix;
}

bool write_all(int fd, const void *data, size_t size) {
  auto *p = static_cast<const unsigned char *>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) close(fd_);
}

bool PrivateFolder::open(const std::string &path, bool create, std::string &error) {
  path_ = path;
  if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return error = errno_text(path), false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return error = errno_text(path), false;
  return check_folder(fd_, path, error);
}

bool PrivateFolder::write(const std::string &name, const void *data, size_t size, std::string &error, mode_t mode) {
  std::string aside;
  int fd = -1;
  for (int i = 0; i < kNameAttempts && fd < 0; ++i) {
    aside = aside_name(name);
    fd = openat(fd_, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return error = errno_text(path_ + "/" + aside), false;
  // The creation mode passes through the umask; the file is to have exactly this one.
  bool ok = fchmod(fd, mode) == 0 && write_all(fd, data, size);
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(fd_, aside.c_str(), fd_, name.c_str()) != 0) {
    error = errno_text(path_ + "/" + name);
    unlinkat(fd_, aside.c_str(), 0);
    return false;
  }
  return true;
}

bool PrivateFolder::read(const std::string &name, std::vector<unsigned char> &out, size_t max_size,
                         std::string &error) {
  out.clear();
  std::string path = path_ + "/" + name;
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    error = errno == ELOOP ? path + ": refused: a symbolic link" : errno_text(path);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  if (!ok) error = path + ": refused: not a regular file of yours";
  out.reserve(max_size);  // no copies left behind by reallocation
  unsigned char buf[4096];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(path);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (out.size() + static_cast<size_t>(n) > max_size) {
      error = path + ": larger than expected";
      ok = false;
    } else {
      out.insert(out.end(), buf, buf + n);
    }
  }
  close(fd);
  explicit_bzero(buf, sizeof buf);
  return ok;
}

bool write_private_file(const std::string &path, const void *data, size_t size, std::string &error, mode_t mode) {
  size_t slash = path.rfind('/');
  PrivateFolder folder;
  return folder.open(slash == std::string::npos ? "." : path.substr(0, slash), false, error) &&
         folder.write(slash == std::string::npos ? path : path.substr(slash + 1), data, size, error, mode);
}

bool write_private_file(const std::string &path, const std::string &text, std::string &error) {
  return write_private_file(path, text.data(), text.size(), error);
}

}  // namespace qksim

#include "daemon_link.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "../common/socket_io.h"

namespace qksim::preload {

namespace {

// A slow token (delay_answers) keeps a transfer waiting this long at most.
constexpr int kAnswerTimeoutMs = 120000;
constexpr int kSendTimeoutMs = 30000;
constexpr size_t kPathMax = sizeof(sockaddr_un::sun_path);

// The socket is told by its inode: the program may close the descriptor
// number or reuse it for something of its own, which is then left alone.
struct Link {
  int fd;
  pid_t pid;
  dev_t dev;
  ino_t ino;
  char path[kPathMax];
};

__thread Link t_link = {-1, 0, 0, 0, {0}};
pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

bool still_ours(const Link &l) {
  struct stat st {};
  return l.fd >= 0 && fstat(l.fd, &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino;
}

void drop() {
  if (still_ours(t_link)) close(t_link.fd);
  t_link.fd = -1;
}

void close_at_thread_exit(void *) { drop(); }

void make_key() { pthread_key_create(&g_key, close_at_thread_exit); }

int link_fd(const char *path) {
  pid_t self = getpid();
  if (t_link.fd >= 0 && (t_link.pid != self || strcmp(t_link.path, path) != 0 || !still_ours(t_link))) {
    // Inherited over fork (shared with the parent), meant for another
    // simulator instance or taken over by the program: this thread needs
    // its own.
    drop();
  }
  if (t_link.fd >= 0) return t_link.fd;
  size_t len = strlen(path);
  if (len >= kPathMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = io::connect_unix(path);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  t_link.fd = fd;
  t_link.dev = st.st_dev;
  t_link.ino = st.st_ino;
  t_link.pid = self;
  memcpy(t_link.path, path, len + 1);
  pthread_once(&g_key_once, make_key);
  pthread_setspecific(g_key, &t_link);
  return fd;
}

bool skip(int fd, size_t n) {
  uint8_t sink[256];
  while (n > 0) {
    size_t part = n < sizeof sink ? n : sizeof sink;
    if (!io::read_full(fd, sink, part, kSendTimeoutMs)) return false;
    n -= part;
  }
  return true;
}

}  // namespace

bool call(proto::Request &req, const void *out, size_t out_len, proto::Response &resp, void *in, size_t in_cap,
          size_t &in_len) {
  in_len = 0;
  const char *path = getenv("QKSIM_SOCKET");
  if (!path || !*path) {
    errno = ENODEV;
    return false;
  }
  int fd = link_fd(path);
  if (fd < 0) return false;
  req.magic = proto::kMagic;
  req.pid = static_cast<int32_t>(getpid());
  req.data_len = static_cast<uint32_t>(out_len);
  bool ok = io::write_full(fd, &req, sizeof req, kSendTimeoutMs) &&
            (out_len == 0 || io::write_full(fd, out, out_len, kSendTimeoutMs)) &&
            io::read_full(fd, &resp, sizeof resp, kAnswerTimeoutMs) && resp.magic == proto::kMagic;
  if (ok) {
    size_t take = resp.data_len < in_cap ? resp.data_len : in_cap;
    ok = (take == 0 || io::read_full(fd, in, take, kSendTimeoutMs)) && skip(fd, resp.data_len - take);
    in_len = take;
  }
  if (!ok) {
    int saved = errno;
    drop();
    errno = saved ? saved : EIO;
  }
  return ok;
}

}  // namespace qksim::preload

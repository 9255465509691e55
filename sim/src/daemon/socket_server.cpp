#include "socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "../common/socket_io.h"

namespace qksim {

namespace {

constexpr int kIdleTimeoutMs = 24 * 3600 * 1000;  // a client connection may idle long
constexpr int kMessageTimeoutMs = 30000;          // once a message starts, it must finish
constexpr int kWatchIntervalMs = 250;

}  // namespace

bool SocketServer::listen_at(const std::string &path, std::string &error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    error = path + ": socket path too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  for (int &end : wake_) end = io::lift_fd(end);
  listen_fd_ = io::lift_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  unlink(path.c_str());
  mode_t old = umask(077);
  bool ok = listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            listen(listen_fd_, 64) == 0;
  umask(old);
  if (!ok) error = path + ": " + std::strerror(errno);
  return ok;
}

void SocketServer::serve(int fd) {
  std::vector<uint8_t> in, out;
  for (;;) {
    proto::Request req{};
    if (!io::read_full(fd, &req, sizeof req, kIdleTimeoutMs)) break;
    if (req.magic != proto::kMagic || req.data_len > proto::kMaxPayload) break;
    in.resize(req.data_len);
    if (req.data_len && !io::read_full(fd, in.data(), in.size(), kMessageTimeoutMs)) break;
    proto::Response resp{};
    daemon_.handle(req, in, resp, out);
    resp.magic = proto::kMagic;
    resp.data_len = static_cast<uint32_t>(out.size());
    if (!io::write_full(fd, &resp, sizeof resp, kMessageTimeoutMs)) break;
    if (!out.empty() && !io::write_full(fd, out.data(), out.size(), kMessageTimeoutMs)) break;
    if (daemon_.stopping()) {
      char one = 1;
      ssize_t ignored = write(wake_[1], &one, 1);
      (void)ignored;
      break;
    }
  }
  close(fd);
}

void SocketServer::run(int watch_fd, const std::string &watch_path) {
  while (!daemon_.stopping()) {
    pollfd p[3] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {watch_fd, POLLIN, 0}};
    int rc = poll(p, watch_fd >= 0 ? 3 : 2, kWatchIntervalMs);
    if (rc < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) break;
    if (watch_fd >= 0 && (p[2].revents & (POLLHUP | POLLIN | POLLERR))) break;
    struct stat st {};
    if (!watch_path.empty() && stat(watch_path.c_str(), &st) != 0) break;
    if (rc > 0 && (p[0].revents & POLLIN)) {
      int fd = io::lift_fd(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (fd >= 0) std::thread(&SocketServer::serve, this, fd).detach();
    }
  }
}

}  // namespace qksim

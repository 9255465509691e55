// The daemon's Unix socket: one thread per client connection, requests
// answered in order.
#pragma once

#include <string>

#include "daemon.h"

namespace qksim {

class SocketServer {
 public:
  explicit SocketServer(Daemon &daemon) : daemon_(daemon) {}
  bool listen_at(const std::string &path, std::string &error);
  // Serves until the daemon is asked to stop, watch_fd reports hang-up (the
  // owner is gone) or watch_path disappears.
  void run(int watch_fd, const std::string &watch_path);

 private:
  void serve(int fd);
  Daemon &daemon_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written when a stop request was served
};

}  // namespace qksim

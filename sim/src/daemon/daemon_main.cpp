// qksimd: the token simulator daemon.
//
//   qksimd --root DIR --tokens FILE [--state-dir DIR] [--watch-fd N] [--ready-fd N]
//
// Creates DIR/devfs (the usbfs tree), DIR/qksimd.sock and its process record
// DIR/qksimd.pid, then serves until asked to stop, until the watch
// descriptor hangs up (its owner died) or until DIR disappears, and removes
// DIR. Readiness ("ok\n", or an error text) goes to the ready descriptor.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/instance_folder.h"
#include "../common/tokens_file.h"
#include "daemon.h"
#include "socket_server.h"

namespace {

struct Args {
  std::string root, tokens, state_dir;
  int watch_fd = -1, ready_fd = -1;
};

bool parse_args(int argc, char **argv, Args &args, std::string &error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      error = "missing value after " + a;
      return false;
    }
    std::string v = argv[++i];
    if (a == "--root") args.root = v;
    else if (a == "--tokens") args.tokens = v;
    else if (a == "--state-dir") args.state_dir = v;
    else if (a == "--watch-fd") args.watch_fd = std::atoi(v.c_str());
    else if (a == "--ready-fd") args.ready_fd = std::atoi(v.c_str());
    else {
      error = "unknown argument " + a;
      return false;
    }
  }
  if (args.root.empty() || args.tokens.empty()) {
    error = "usage: qksimd --root DIR --tokens FILE [--state-dir DIR] [--watch-fd N] [--ready-fd N]";
    return false;
  }
  return true;
}

void tell(int fd, const std::string &text) {
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

int fail(int ready_fd, const std::string &error) {
  std::fprintf(stderr, "qksimd: %s\n", error.c_str());
  tell(ready_fd, error + "\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  Args args;
  std::string error;
  if (!parse_args(argc, argv, args, error)) return fail(-1, error);

  qksim::DaemonConfig config;
  config.devfs = args.root + "/" + qksim::instance::kDevfs;
  config.staging = args.root + "/" + qksim::instance::kDevfsStaging;
  config.state_dir = args.state_dir;
  config.identity = {QK_VENDOR_ID, QK_PRODUCT_ID};
  if (!qksim::tokens_file::load(args.tokens, config.tokens, error)) return fail(args.ready_fd, error);

  static qksim::Daemon daemon;
  if (!daemon.start(config, error)) return fail(args.ready_fd, error);
  static qksim::SocketServer server(daemon);
  if (!server.listen_at(args.root + "/" + qksim::instance::kSocket, error) ||
      !qksim::instance::record_daemon(args.root, error))
    return fail(args.ready_fd, error);
  tell(args.ready_fd, "ok\n");

  server.run(args.watch_fd, args.root);
  // Also when the owner was killed: the folder holds PINs and keys.
  qksim::instance::remove(args.root);
  // Connection threads may still be inside requests: leave without running
  // destructors under them.
  std::fflush(stderr);
  _exit(0);
}

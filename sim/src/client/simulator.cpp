/*
 * Ties a simulator daemon to the lifetime of a Simulator and points the environment of the process
 * at it. The constructor makes the root folder, writes the tokens file there, starts the daemon
 * and only then exports its paths; the destructor undoes this in the process that built the
 * object.
 */
#include "qksim/simulator.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "../common/daemon_process.h"
#include "../common/tokens_file.h"

namespace qksim {

struct Simulator::Impl {
  DaemonProcess daemon;
  Options options;
  pid_t owner = 0;
};

namespace {

// QKSIMD, when set and not empty, takes the place of the built-in path.
std::string daemon_path() {
  const char *env = std::getenv("QKSIMD");
  return env && *env ? env : QKSIM_DAEMON_PATH;
}

}  // namespace

Simulator::Simulator(std::vector<TokenSpec> tokens, Options options) : impl_(new Impl) {
  impl_->options = options;
  impl_->owner = getpid();
  std::string root, error;
  if (!instance::make_root(root, error)) {
    delete impl_;
    throw std::runtime_error(error);
  }
  std::string tokens_path = root + "/" + instance::kTokensFile;
  if (!write_private_file(tokens_path, tokens_file::format(tokens), error) ||
      !start_daemon(daemon_path(), root, tokens_path, options.state_dir, impl_->daemon, error)) {
    // A failed start may leave the root unset, and stop_daemon needs it to remove the folder. The
    // destructor does not run after a throwing constructor, so everything is released here.
    impl_->daemon.root = root;
    stop_daemon(impl_->daemon);
    delete impl_;
    throw std::runtime_error("cannot start the token simulator: " + error);
  }
  socket_ = impl_->daemon.socket;
  export_env();
}

Simulator::~Simulator() {
  // A forked child that leaves through exit() must not take the parent's
  // simulator down with it.
  if (getpid() == impl_->owner) {
    // A Simulator made later may have exported its own paths; the variables go only while they
    // still name this one.
    const char *dev = std::getenv("USB_DEVFS_PATH");
    if (dev && impl_->daemon.devfs == dev) {
      unsetenv("USB_DEVFS_PATH");
      unsetenv("QKSIM_SOCKET");
    }
    stop_daemon(impl_->daemon);
  }
  delete impl_;
}

const std::string &Simulator::root() const { return impl_->daemon.root; }
const std::string &Simulator::devfs_path() const { return impl_->daemon.devfs; }

void Simulator::export_env() const {
  setenv("USB_DEVFS_PATH", impl_->daemon.devfs.c_str(), 1);
  setenv("QKSIM_SOCKET", impl_->daemon.socket.c_str(), 1);
  if (impl_->options.real_sleep) setenv("QKSIM_REAL_SLEEP", "1", 1);
  // The children keep the preload list of this process (the interposer in
  // it), ssh-agent's helper too.
  const char *preload = std::getenv("LD_PRELOAD");
  const std::string daemon = daemon_path();
  // The ssh helper is looked for beside the daemon: "/opt/sim/qksimd" gives "/opt/sim", a bare
  // name gives ".".
  const size_t slash = daemon.rfind('/');
  export_preload(preload ? preload : "", slash == std::string::npos ? "." : daemon.substr(0, slash));
}

PauseCounts pause_counts() {
  using Fn = void (*)(PauseCounts *, size_t);
  // Looked up at run time so that programs link without the interposer; a null result leaves the
  // counts as constructed.
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "qksim_pause_counts"));
  PauseCounts c;
  if (fn) fn(&c, sizeof c);
  return c;
}

void reset_pause_counts() {
  using Fn = void (*)();
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "qksim_reset_pause_counts"));
  if (fn) fn();
}

}  // namespace qksim

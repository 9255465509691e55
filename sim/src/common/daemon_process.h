// Starting and stopping a simulator daemon, shared by the test client and
// the launcher.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instance_folder.h"
#include "private_file.h"
#include "protocol.h"

namespace qksim {

struct DaemonProcess {
  pid_t pid = -1;
  int watch_fd = -1;  // the daemon ends when the last copy of this closes
  std::string root, devfs, socket;
};

// Starts daemon_path for the instance folder root with the tokens file, and
// waits until it serves (or reports why it cannot).
bool start_daemon(const std::string &daemon_path, const std::string &root, const std::string &tokens_file,
                  const std::string &state_dir, DaemonProcess &out, std::string &error);

// Asks the daemon to end, waits for it (killing it if it lingers), removes
// the instance folder.
void stop_daemon(DaemonProcess &d);

// One request over a fresh connection (fork safe); false when the daemon
// cannot be reached.
bool daemon_call(const std::string &socket, proto::Request req, const std::vector<uint8_t> &out,
                 proto::Response &resp, std::vector<uint8_t> &in, std::string &error);

// LD_PRELOAD value with every entry naming the interposer removed.
std::string without_interposer(const std::string &ld_preload);

extern const char kInterposerName[];
// ssh-agent's PKCS#11 helper with the interposer put back, beside the daemon.
extern const char kSshHelperName[];

// For the programs a simulator serves: LD_PRELOAD as given (the interposer
// in it), also as QKSIM_LD_PRELOAD, which a set-gid program such as
// ssh-agent keeps, and SSH_PKCS11_HELPER naming the helper in folder.
void export_preload(const std::string &ld_preload, const std::string &folder);

}  // namespace qksim

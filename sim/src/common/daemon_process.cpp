/*
 * Starts, calls and stops the daemon process. start_daemon spawns it with two pipes: over one the
 * daemon reports that it serves or why it cannot, while the write end of the other stays open here
 * until stop_daemon closes it or this process dies. daemon_call carries one request and its answer
 * over a connection of its own, and stop_daemon uses it to ask for the shutdown before it resorts
 * to a kill.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "instance_folder.h"
#include "socket_io.h"

extern char **environ;

namespace qksim {

const char kInterposerName[] = "libqksim_preload.so";
const char kSshHelperName[] = "qksim-ssh-pkcs11-helper";

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;
// Applies to each read or write of a call, not to the call as a whole.
constexpr int kCallTimeoutMs = 60000;
constexpr int kWatchFd = 3, kReadyFd = 4;

// The daemon gets this environment without the interposer, while other preloaded libraries stay.
// If nothing else is left, LD_PRELOAD is dropped altogether.
std::vector<std::string> daemon_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      std::string rest = without_interposer(entry.substr(11));
      if (!rest.empty()) env.push_back("LD_PRELOAD=" + rest);
      continue;
    }
    env.push_back(entry);
  }
  return env;
}

// Reads until the daemon closes its end, so the answer may arrive in pieces. At the deadline it
// returns what has come so far, or a text of its own if that is nothing.
std::string read_ready(int fd) {
  std::string text;
  int64_t deadline = io::now_ms() + kStartTimeoutMs;
  for (;;) {
    int64_t left = deadline - io::now_ms();
    if (left <= 0) return text.empty() ? "no answer from the daemon" : text;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the deadline test, which ends the loop.
    if (rc <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Polls every 5 ms, since waitpid has no timeout, and reaps the child on the way. ECHILD counts as
// ended: there is no such child left to wait for.
bool wait_exit(pid_t pid, int timeout_ms) {
  int64_t deadline = io::now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (io::now_ms() >= deadline) return false;
    io::pause_ms(5);
  }
}

}  // namespace

// Compares base names, so the interposer is found in any folder. Colons and spaces both separate
// entries, and the result uses colons: "/a/libqksim_preload.so:/b/x.so y.so" becomes
// "/b/x.so:y.so".
std::string without_interposer(const std::string &ld_preload) {
  std::string out;
  size_t pos = 0;
  while (pos <= ld_preload.size()) {
    size_t end = ld_preload.find_first_of(": ", pos);
    if (end == std::string::npos) end = ld_preload.size();
    std::string item = ld_preload.substr(pos, end - pos);
    size_t slash = item.rfind('/');
    std::string base = slash == std::string::npos ? item : item.substr(slash + 1);
    if (!item.empty() && base != kInterposerName) out += (out.empty() ? "" : ":") + item;
    pos = end + 1;
  }
  return out;
}

// ssh-agent runs the program named by SSH_PKCS11_HELPER for PKCS#11 keys. The second variable
// keeps a copy of the list that a change to LD_PRELOAD does not touch.
void export_preload(const std::string &ld_preload, const std::string &folder) {
  setenv("LD_PRELOAD", ld_preload.c_str(), 1);
  setenv("QKSIM_LD_PRELOAD", ld_preload.c_str(), 1);
  setenv("SSH_PKCS11_HELPER", (folder + "/" + kSshHelperName).c_str(), 1);
}

bool start_daemon(const std::string &daemon_path, const std::string &root, const std::string &tokens_file,
                  const std::string &state_dir, DaemonProcess &out, std::string &error) {
  int watch[2], ready[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of watch[1] would hold the
  // pipe open after this process is gone. The copies that dup2 makes in the daemon lose the flag.
  if (pipe2(watch, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(watch[0]);
    close(watch[1]);
    return false;
  }
  // The child's ends move to fixed numbers, so all four keep away from those.
  for (int *end : {&watch[0], &watch[1], &ready[0], &ready[1]}) *end = io::lift_fd(*end);
  std::vector<std::string> args = {daemon_path, "--root", root, "--tokens", tokens_file,
                                   "--watch-fd", std::to_string(kWatchFd), "--ready-fd", std::to_string(kReadyFd)};
  if (!state_dir.empty()) args.insert(args.end(), {"--state-dir", state_dir});
  std::vector<std::string> env = daemon_environment();
  // These arrays point into the strings of args and env, which must not change until the spawn is
  // done.
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, watch[0], kWatchFd);
  posix_spawn_file_actions_adddup2(&fa, ready[1], kReadyFd);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, daemon_path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The daemon has its own copies now. With ready[1] still open here, read_ready would not see the
  // end of the pipe.
  close(watch[0]);
  close(ready[1]);
  if (rc != 0) {
    error = daemon_path + ": " + std::strerror(rc);
    close(watch[1]);
    close(ready[0]);
    return false;
  }
  std::string answer = read_ready(ready[0]);
  close(ready[0]);
  out.pid = pid;
  out.watch_fd = watch[1];
  out.root = root;
  out.devfs = root + "/" + instance::kDevfs;
  out.socket = root + "/" + instance::kSocket;
  // Only this exact text counts as success; anything else is taken as the reason for the failure.
  if (answer != "ok\n") {
    error = answer.empty() ? "the daemon ended without serving" : answer;
    while (!error.empty() && error.back() == '\n') error.pop_back();
    kill(pid, SIGKILL);
    wait_exit(pid, kStopTimeoutMs);
    close(out.watch_fd);
    // The process has been killed, so its number is cleared; a later stop_daemon must not signal a
    // pid that may belong to another process.
    out = DaemonProcess{};
    return false;
  }
  return true;
}

void stop_daemon(DaemonProcess &d) {
  if (d.pid > 0) {
    proto::Request req{};
    req.op = static_cast<uint16_t>(proto::Op::Shutdown);
    proto::Response resp{};
    std::vector<uint8_t> in;
    std::string error;
    // The result does not matter: closing the watch pipe and, after the timeout, SIGKILL follow
    // for a daemon that did not get the request.
    daemon_call(d.socket, req, {}, resp, in, error);
    if (d.watch_fd >= 0) close(d.watch_fd);
    d.watch_fd = -1;
    if (!wait_exit(d.pid, kStopTimeoutMs)) {
      kill(d.pid, SIGKILL);
      wait_exit(d.pid, kStopTimeoutMs);
    }
    d.pid = -1;
  }
  // The daemon removes its folder itself; not when it was killed.
  instance::remove(d.root);
  d.root.clear();
}

// Fills in the magic, the pid and the data length itself, so callers set only the operation, the
// token and the arguments. The payload length is checked against kMaxPayload before in is resized,
// so a damaged answer cannot ask for a huge buffer.
bool daemon_call(const std::string &socket, proto::Request req, const std::vector<uint8_t> &out,
                 proto::Response &resp, std::vector<uint8_t> &in, std::string &error) {
  int fd = io::connect_unix(socket.c_str());
  if (fd < 0) {
    error = socket + ": " + std::strerror(errno);
    return false;
  }
  req.magic = proto::kMagic;
  req.pid = static_cast<int32_t>(getpid());
  req.data_len = static_cast<uint32_t>(out.size());
  bool ok = io::write_full(fd, &req, sizeof req, kCallTimeoutMs) &&
            (out.empty() || io::write_full(fd, out.data(), out.size(), kCallTimeoutMs)) &&
            io::read_full(fd, &resp, sizeof resp, kCallTimeoutMs) && resp.magic == proto::kMagic &&
            resp.data_len <= proto::kMaxPayload;
  if (ok) {
    in.resize(resp.data_len);
    ok = in.empty() || io::read_full(fd, in.data(), in.size(), kCallTimeoutMs);
  }
  // Must come before close, which may change errno. EIO is used when errno is 0, as an answer with
  // a wrong magic sets none.
  if (!ok) error = std::string("simulator daemon: ") + std::strerror(errno ? errno : EIO);
  close(fd);
  return ok;
}

}  // namespace qksim

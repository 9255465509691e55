// Where the trace goes and how a line gets there. The destination is held
// on one descriptor of the module's own for the life of the process (a new
// destination is dup3()ed onto it), so that a thread writing a line while
// another changes the destination never writes to a descriptor that was
// closed and perhaps reused for an application's file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "trace.h"

namespace qkp11::trace {
namespace {

constexpr mode_t kFileMode = 0600;
// Standard error's copy keeps clear of the three standard descriptors.
constexpr int kFirstOwnDescriptor = 3;

// Changed only at the first call (once) and inside C_Initialize, under the
// module's lock: no lock of their own, which a child made by fork() could
// find held by a thread it does not have.
std::atomic<bool> g_on{false};
std::atomic<int> g_fd{-1};
// A pipe or socket: its reader may have gone (EPIPE) or stopped reading.
std::atomic<bool> g_stream{false};

// errno as the caller left it, whatever the trace does.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno &) = delete;
  KeepErrno &operator=(const KeepErrno &) = delete;

 private:
  int saved_;
};

// SIGPIPE blocked in this thread while it writes to a stream, and one
// raised by that write taken back, so that a reader that went away never
// ends the application.
class NoSigpipe {
 public:
  explicit NoSigpipe(bool active) : active_(active) {
    if (!active_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~NoSigpipe() {
    if (!active_) return;
    if (broke_ && !pending_before_) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe &) = delete;
  NoSigpipe &operator=(const NoSigpipe &) = delete;
  void broke() { broke_ = true; }

 private:
  bool active_;
  bool pending_before_ = false;
  bool broke_ = false;
  sigset_t pipe_{}, old_{};
};

// A full pipe drops the line instead of making the caller wait.
bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

void write_all(int fd, const char *text, std::size_t length, NoSigpipe &sigpipe) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) sigpipe.broke();
      return;  // a full disk or a closed reader: the line is lost, the call goes on
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Makes fd (the caller's, closed here) the trace's destination.
void install(int fd) {
  struct stat st {};
  const bool stream = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  const int own = g_fd.load();
  if (own < 0) {
    g_fd.store(fd);
  } else {
    dup3(fd, own, O_CLOEXEC);
    close(fd);
  }
  g_stream.store(stream);
  g_on.store(true);
}

void off() { g_on.store(false); }

// Standard error as it is now; nothing when it is closed.
void to_stderr() {
  const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, kFirstOwnDescriptor);
  if (fd < 0) return off();
  install(fd);
}

// O_NONBLOCK: a FIFO without a reader is refused at once (ENXIO) instead of
// hanging the application, and a full one drops lines.
void to_file(const char *path) {
  const int fd =
      open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
           kFileMode);
  if (fd >= 0) {
    install(fd);
    return;
  }
  const int error = errno;
  // The user asked for a trace: say once, on standard error, why there is
  // none.
  to_stderr();
  note("trace file %s cannot be opened (%s): tracing to standard error", path, strerror(error));
}

void apply(Target target, std::string_view value) {
  switch (target) {
    case Target::kOff: return off();
    case Target::kStderr: return to_stderr();
    case Target::kFile: {
      char path[PATH_MAX];
      if (value.size() >= sizeof path) return off();
      value.copy(path, value.size());
      path[value.size()] = '\0';
      return to_file(path);
    }
    case Target::kInvalid:
      to_stderr();
      note("%s is neither 0, 1 nor an absolute path: tracing to standard error", kEnvName);
      return;
  }
}

}  // namespace

bool enabled() {
  static const bool kEnvironmentRead = (use_environment(), true);
  (void)kEnvironmentRead;
  return active();
}

bool active() { return g_on.load(std::memory_order_relaxed); }

// secure_getenv: a set-user-ID program never writes a file a user named.
bool use_environment() {
  const KeepErrno keep;
  const char *value = secure_getenv(kEnvName);
  if (value == nullptr || value[0] == '\0') return false;
  apply(parse_target(value), value);
  return true;
}

void use_setting(std::string_view value) {
  const KeepErrno keep;
  apply(value.empty() ? Target::kOff : parse_target(value), value);
}

void write_line(const char *text, std::size_t length) {
  if (!active()) return;
  const KeepErrno keep;
  const int fd = g_fd.load();
  const bool stream = g_stream.load();
  if (fd < 0 || (stream && !writable_now(fd))) return;
  NoSigpipe sigpipe(stream);
  write_all(fd, text, length, sigpipe);
}

}  // namespace qkp11::trace

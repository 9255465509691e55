/*
 * Runs a program or a function in a forked child, gathers its two output streams and bounds the
 * time spent on them. Both entry points go through run_child, which sets up the pipes, forks, lets
 * collect read until both streams end or the deadline passes, and then has wait_for kill a late
 * child and reap it. ChildResult is filled along the way. The child ends through _exit or exec and
 * never gets back to the caller's code.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qktool {
namespace {

constexpr int kExecFailed = 127;  // as a shell says it
constexpr std::size_t kChunk = 4096;

using Clock = std::chrono::steady_clock;

// A descriptor of -1 is not open, so close_all can be called on a pipe that never opened.
// O_CLOEXEC keeps the pipe's own descriptors out of an executed program; the dup2 copies on 1 and
// 2 stay open across exec.
struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
  void close_all() {
    for (int &fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

// Reads both pipes to their ends, or until the deadline.
bool collect(int out_fd, int err_fd, ChildResult &r, Clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *into[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // Worked out anew on each turn, so interrupted polls and a steady trickle of output do not
    // stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[kChunk];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // poll skips negative descriptors, so the finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        into[i]->append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  return true;
}

void wait_for(pid_t pid, ChildResult &r, bool in_time) {
  if (!in_time) {
    kill(pid, SIGKILL);
    r.timed_out = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// Forks with standard input from /dev/null and the outputs into pipes;
// child runs in the child, which never returns from here.
ChildResult run_child(const std::function<void()> &child, std::chrono::milliseconds limit) {
  ChildResult r;
  Pipe out, err;
  if (!out.open() || !err.open()) {
    r.error = std::strerror(errno);
    out.close_all();
    return r;
  }
  // Empties stdio's buffers before the fork; otherwise the child would hold a copy of pending text
  // and could write it a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    r.error = std::strerror(errno);
    out.close_all();
    err.close_all();
    return r;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    dup2(out.fds[1], STDOUT_FILENO);
    dup2(err.fds[1], STDERR_FILENO);
    child();
    // Reached when child() returns, which for run_program means that execvp failed.
    _exit(kExecFailed);
  }
  // The parent must drop its write ends, or the reads would never see the end of the streams.
  close(out.fds[1]);
  close(err.fds[1]);
  r.started = true;
  const bool in_time = collect(out.fds[0], err.fds[0], r, Clock::now() + limit);
  close(out.fds[0]);
  close(err.fds[0]);
  wait_for(pid, r, in_time);
  return r;
}

}  // namespace

ChildResult run_program(const std::vector<std::string> &argv, std::chrono::milliseconds limit) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  ChildResult r = run_child([&] { execvp(args[0], args.data()); }, limit);
  // Status 127 with nothing on standard output is taken as a failed exec; a program that wrote
  // output and then exited with 127 counts as run.
  if (r.started && r.exit_status == kExecFailed && r.out.empty()) {
    r.started = false;
    r.error = "cannot run " + argv[0];
  }
  return r;
}

ChildResult run_forked(const std::function<int()> &body, std::chrono::milliseconds limit) {
  return run_child(
      [&] {
        const int rc = body();
        // _exit does not flush stdio, so body's buffered output would be lost without this.
        std::fflush(nullptr);
        _exit(rc);
      },
      limit);
}

bool on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  // The bound is <= so that an empty last entry is seen: in "/usr/bin:" at reaches 9, the length,
  // and the entry becomes ".", as an empty PATH entry means the current directory.
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace qktool

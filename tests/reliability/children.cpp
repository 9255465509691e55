/*
 * Starts worker processes with fork and exec, and waits with time limits for a pipe byte, a
 * condition or a child's exit. Pipe ends are close-on-exec from creation; spawn_worker lifts that
 * in the child alone.
 */
#include "children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef RELIABILITY_WORKER
#error "RELIABILITY_WORKER must name the worker program"
#endif

namespace reliability {

Pipe::Pipe() {
  if (pipe2(fd_, O_CLOEXEC) != 0) fd_[0] = fd_[1] = -1;
}

Pipe::~Pipe() {
  for (int fd : fd_) {
    if (fd >= 0) close(fd);
  }
}

void Pipe::close_write() {
  // The -1 keeps the destructor from closing a number that may by then belong to another file.
  if (fd_[1] >= 0) close(fd_[1]);
  fd_[1] = -1;
}

bool Pipe::read_byte(int seconds) {
  pollfd p{fd_[0], POLLIN, 0};
  // A hang-up also makes poll return 1; read then gives 0, so EOF returns false at once.
  if (poll(&p, 1, seconds * 1000) != 1) return false;
  char c;
  return read(fd_[0], &c, 1) == 1;
}

pid_t spawn_worker(const std::vector<std::string> &args, const std::vector<int> &keep,
                   const std::function<void()> &before_exec) {
  std::vector<char *> argv;
  static char program[] = RELIABILITY_WORKER;
  argv.push_back(program);
  // These pointers borrow from args; building them before fork spares the child the allocation.
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (int fd : keep) fcntl(fd, F_SETFD, 0);
    if (before_exec) before_exec();
    execv(program, argv.data());
    // Reached only if execv fails; wait_child then returns 127.
    _exit(127);
  }
  return pid;
}

bool eventually(const std::function<bool()> &done, int seconds) {
  const time_t deadline = time(nullptr) + seconds;
  while (!done()) {
    // The clock counts whole seconds: with a limit of 1, starts at 10.0 and 10.9 both give up at
    // 12.
    if (time(nullptr) > deadline) return false;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

int wait_child(pid_t pid, int seconds) {
  const time_t deadline = time(nullptr) + seconds;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, leaving no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace reliability

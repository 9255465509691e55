// Worker processes for the tests: started with fork and exec, so that each
// is a process of its own in every respect, and waited for with a bound.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace reliability {

// A pipe whose two ends are closed when it goes out of scope. Both ends are
// close-on-exec: a worker keeps only the ends it is given.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  bool ok() const { return fd_[0] >= 0; }
  int read_end() const { return fd_[0]; }
  int write_end() const { return fd_[1]; }
  void close_write();
  // Reads one byte, waiting at most `seconds`; false on time-out or EOF.
  bool read_byte(int seconds);

 private:
  int fd_[2] = {-1, -1};
};

// Starts the worker program with the given arguments, passing it the file
// descriptors `keep`; `before_exec` runs in the child first (it may _exit).
// Returns its pid (-1 when fork failed).
pid_t spawn_worker(const std::vector<std::string> &args, const std::vector<int> &keep = {},
                   const std::function<void()> &before_exec = {});

// Polls `done` every 10 ms for at most `seconds`; false when it never held.
bool eventually(const std::function<bool()> &done, int seconds = 60);

// Waits for the child at most `seconds`; returns its exit status, or -1 when
// it was killed by a signal or had to be killed after the time-out.
int wait_child(pid_t pid, int seconds);

}  // namespace reliability

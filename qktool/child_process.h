// Other programs, and code that may hang or crash, run in a child process
// with a bound on the time they take, their output collected.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qktool {

struct ChildResult {
  bool started = false;   // false: the program could not be run (error says why)
  bool timed_out = false; // killed at the end of the time given
  int exit_status = -1;   // when it exited
  int signal = 0;         // when a signal ended it
  std::string out, err;
  std::string error;
};

// Runs argv (found on PATH) with standard input from /dev/null.
ChildResult run_program(const std::vector<std::string> &argv, std::chrono::milliseconds limit);

// Runs body in a forked child whose standard output is collected; the child
// exits with body's result. For code that must not take qktool down with it.
ChildResult run_forked(const std::function<int()> &body, std::chrono::milliseconds limit);

// Whether a program of that name is on PATH.
bool on_path(const std::string &name);

}  // namespace qktool

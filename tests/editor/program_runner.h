// Runs a program as a child with a given standard input and collects what it
// prints, bounded in time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace editor_test {

struct ProgramResult {
  std::string out;
  std::string err;
  int exit_status = -1;   // -1 when the program did not exit normally
  int term_signal = 0;    // the signal that ended it, 0 when it exited
  bool timed_out = false;
};

// Environment changes for the child on top of this process's environment:
// a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts path with no arguments, writes input to its standard input and
// closes it, and waits at most timeout_seconds for it to end (then kills it).
ProgramResult run_program(const std::string &path, const std::string &input,
                          const EnvChanges &env = {}, int timeout_seconds = 120);

// The same for a command line: argv[0] is looked up in PATH when it has no
// slash. The child runs in a session of its own, without a controlling
// terminal, so that nothing it does can reach the terminal of the tests.
ProgramResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          const EnvChanges &env = {}, int timeout_seconds = 120);

// Starts path with no arguments, writes input to its standard input and
// keeps that open, waits until its standard output holds text, calls at_text
// (when given), sends the program signal_number and collects the rest.
// Without the text within the time the program is killed.
ProgramResult run_program_and_signal(const std::string &path, const std::string &input,
                                     const std::string &text,
                                     int signal_number, const EnvChanges &env = {},
                                     const std::function<void()> &at_text = nullptr,
                                     int timeout_seconds = 120);

}  // namespace editor_test

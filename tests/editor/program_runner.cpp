/*
 * Runs a child process over three pipes: starts it, feeds its input, gathers both output streams
 * and reaps it. A Child has no destructor, so each one that start returns must reach finish, which
 * closes the remaining pipe ends and waits for the process. The signalling run drains twice into
 * one result, first until the text appears and then to the end, with a single deadline for both. A
 * timeout is reported in the result, whereas a failing pipe, start or poll throws.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

extern char **environ;

namespace editor_test {
namespace {

std::vector<std::string> child_environment(const EnvChanges &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto &change : changes) {
      // Including the equals sign makes the whole name match: a change to QKEDITOR_CONF leaves a
      // variable called QKEDITOR_CONF_DIR alone.
      replaced = replaced || entry.rfind(change.first + "=", 0) == 0;
    }
    if (!replaced) env.push_back(entry);
  }
  for (const auto &[name, value] : changes) {
    // Inherited entries with this name were dropped above, so skipping a nullopt here is what
    // removes the variable.
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

void make_pipe(int fds[2]) {
  // Close-on-exec keeps the original pipe ends out of children. A child that inherited the writing
  // end of its own input would never see that input end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Moves what the child writes into out/err until both pipes close, the
// deadline passes, or stop (when given) says so.
bool drain(int out_fd, int err_fd, ProgramResult &result,
           std::chrono::steady_clock::time_point deadline,
           const std::function<bool()> &stop = nullptr) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // Asked before each poll, so text that has already arrived ends the wait without further
    // output. What is still in the pipes stays there for a later drain.
    if (stop && stop()) return true;
    // Worked out anew on each pass, so neither interrupted polls nor a slow trickle of output can
    // stretch the limit. A poll that times out comes back here and finds no time left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::runtime_error("poll failed");
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so this retires the stream. The descriptor itself is
        // not closed here; finish does that through Child. A read error other than EINTR is
        // treated as the end as well.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

// A started child: its id and our ends of its three standard streams.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// argv[0] is looked up in PATH when it has no slash. With own_session the
// child runs in a session of its own, without a controlling terminal.
Child start(const std::vector<std::string> &args, const EnvChanges &env_changes,
            bool own_session = false) {
  // The child may end before it has read its input.
  signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> env = child_environment(env_changes);
  std::vector<char *> envp;
  // envp and argv point into the strings of env and arg_copies, so those vectors must stay
  // unchanged until posix_spawnp has returned.
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copies = args;
  std::vector<char *> argv;
  for (std::string &a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string &path = args.front();

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  Child child;
  const int spawn_error =
      posix_spawnp(&child.pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies of these ends. If ours stayed open, the output pipes would never
  // report their end and drain would run until the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number and does not report through errno, hence strerror on the
  // returned value.
  if (spawn_error != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawn_error));
  }
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Collects the rest of the child's output, closes its input, and reaps it.
void finish(Child &child, ProgramResult &result, std::chrono::steady_clock::time_point deadline) {
  result.timed_out = result.timed_out || !drain(child.out, child.err, result, deadline);
  // SIGKILL cannot be caught or ignored, so the wait below ends even for a child that hangs. Such
  // a result has both timed_out and term_signal set.
  if (result.timed_out) kill(child.pid, SIGKILL);
  // Already -1 after run; still open after a signalling run, whose program must not see its input
  // end while output is being collected.
  if (child.in >= 0) close(child.in);
  close(child.out);
  close(child.err);

  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
}

std::chrono::steady_clock::time_point deadline_in(int timeout_seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
}

// The inputs are far smaller than a pipe holds, so this never blocks.
void write_input(const Child &child, const std::string &input) {
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(child.in, input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a child that has stopped reading makes write fail with EPIPE. The rest
    // of the input is dropped, and the test judges the child by its output.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

ProgramResult run(Child child, const std::string &input, int timeout_seconds) {
  write_input(child, input);
  close(child.in);
  // Marks the end as closed, so that finish does not close the same number again after it may have
  // been reused.
  child.in = -1;

  ProgramResult result;
  finish(child, result, deadline_in(timeout_seconds));
  return result;
}

}  // namespace

ProgramResult run_program(const std::string &path, const std::string &input,
                          const EnvChanges &env_changes, int timeout_seconds) {
  return run(start({path}, env_changes), input, timeout_seconds);
}

ProgramResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          const EnvChanges &env_changes, int timeout_seconds) {
  return run(start(argv, env_changes, true), input, timeout_seconds);
}

ProgramResult run_program_and_signal(const std::string &path, const std::string &input,
                                     const std::string &text, int signal_number,
                                     const EnvChanges &env_changes,
                                     const std::function<void()> &at_text, int timeout_seconds) {
  Child child = start({path}, env_changes);
  write_input(child, input);
  ProgramResult result;
  const auto deadline = deadline_in(timeout_seconds);
  // The input stays open, so the program waits at its prompt until signalled.
  drain(child.out, child.err, result, deadline,
        [&] { return result.out.find(text) != std::string::npos; });
  // Searched again because drain also returns true when both streams close, with or without the
  // text. If the text is missing, no signal is sent and finish reaps the child, killing it if the
  // time is up.
  if (result.out.find(text) != std::string::npos) {
    if (at_text) at_text();
    // The child is not reaped before finish, so its process id cannot have passed to another
    // process by now.
    kill(child.pid, signal_number);
  }
  finish(child, result, deadline);
  return result;
}

}  // namespace editor_test

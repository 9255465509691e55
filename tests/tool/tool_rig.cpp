/*
 * Gives each test simulated tokens and a temporary folder, and runs programs in that folder under
 * a controlled environment. Commands that should simply finish go through the blocking runner,
 * which returns their output and status. Started instead leaves qktool running so that a test can
 * signal it, and wait() collects the result from files in the folder. The library_conf path is
 * read anew at each start of qktool, so a test can replace it between commands. A Started object
 * refers to its rig, which must outlive it.
 */
#include "tool_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tooltest {

std::string hex(const uint8_t *p, std::size_t n) {
  std::ostringstream s;
  s << std::hex << std::setfill('0');
  // setw holds for one output only, so it is repeated for each byte. The cast makes 0x0A print as
  // "0a" instead of as a character.
  for (const uint8_t *end = p + n; p != end; ++p) s << std::setw(2) << static_cast<unsigned>(*p);
  return s.str();
}

qksim::TokenSpec token(qksim::Model model, std::array<uint8_t, 4> pid, std::array<uint8_t, 8> serial,
                       uint16_t version) {
  qksim::TokenSpec t;
  t.model = model;
  t.pid = pid;
  t.serial = serial;
  t.version = version;
  t.transport_key = kTransportKey;
  // Tests compare these PINs with kSoPin and kUserPin or look for the bytes in frames, so the fill
  // values and those constants must change together.
  for (auto &b : t.so_pin) b = 0x11;
  for (auto &b : t.user_pin) b = 0x22;
  return t;
}

ToolRig::ToolRig(std::vector<qksim::TokenSpec> tokens)
    : sim_(std::make_unique<qksim::Simulator>(std::move(tokens))) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qktool-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern must be writable and holds the real folder
  // name afterwards. write_file needs dir_, which is why the configuration is written last.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::create_directory(dir_ + "/config");
  library_conf = write_file("qktoken.conf", "transport_key = " + hex(kTransportKey) +
                                                "\ndefault_user_pin = " + kDefaultUserPin + "\n");
}

ToolRig::~ToolRig() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ToolRig::write_file(const std::string &name, const std::string &content, mode_t mode) const {
  const std::string path = dir_ + "/" + name;
  // Removing the old file first lets a name be reused even if an earlier call gave it a mode that
  // forbids writing.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  // The mode is set only after the content is in, so a read-only file can be made too, and chmod
  // is not subject to the umask as open is. A short write counts as a failure.
  if (!ok || chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
  return path;
}

// A file that does not exist reads as an empty string; Started::wait() relies on this when
// standard output was a closed pipe.
std::string ToolRig::read_file(const std::string &name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The working folder is the test folder: the runner starts programs there.
EnvChanges ToolRig::environment(const EnvChanges &env) const {
  // An entry with std::nullopt removes the variable, which keeps PINs set in the caller's
  // environment from reaching qktool.
  EnvChanges all{{"QKTOKEN_CONF", library_conf},
                 {"XDG_CONFIG_HOME", dir_ + "/config"},
                 {"HOME", dir_},
                 {"QKTOOL_PIN", std::nullopt},
                 {"QKTOOL_SO_PIN", std::nullopt},
                 {"QKTOOL_NEW_PIN", std::nullopt}};
  for (const auto &change : env) {
    // The default is dropped before the change is added, so each name occurs once. With
    // {"QKTOOL_PIN", kUserPin}, the removing entry disappears and only the value remains; for a
    // name given twice in env, the last one wins.
    std::erase_if(all, [&](const auto &c) { return c.first == change.first; });
    all.push_back(change);
  }
  return all;
}

ProgramResult ToolRig::qktool(const std::vector<std::string> &args, const std::string &input,
                              const EnvChanges &env) const {
  return qktool_by_script("", args, input, env);
}

ProgramResult ToolRig::qktool_by_script(const std::string &script, const std::vector<std::string> &args,
                                        const std::string &input, const EnvChanges &env) const {
  std::vector<std::string> argv{QKTOOL_PATH};
  // The second "sh" becomes $0 of the script, so "$@" in it expands to the qktool path followed by
  // args.
  if (!script.empty()) argv = {"/bin/sh", "-c", script, "sh", QKTOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const EnvChanges all = environment(env);
  const std::string here = std::filesystem::current_path();
  // The working folder belongs to the whole process, so no other thread may depend on it during
  // the call. It is restored so that relative paths in the test keep their meaning.
  std::filesystem::current_path(dir_);
  ProgramResult r = editor_test::run_command(argv, input, all);
  std::filesystem::current_path(here);
  EXPECT_FALSE(r.timed_out) << "qktool did not end";
  return r;
}

ProgramResult ToolRig::run(const std::vector<std::string> &argv, const std::string &input) const {
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // Apart from LD_PRELOAD, no changes to the environment are asked for here: tools such as jq and
  // openssl run without the preloaded library and without the qktool settings.
  ProgramResult r = editor_test::run_command(argv, input, {{"LD_PRELOAD", std::nullopt}});
  std::filesystem::current_path(here);
  EXPECT_FALSE(r.timed_out) << argv.front() << " did not end";
  return r;
}

namespace {

extern "C" char **environ;

std::vector<std::string> child_environment(const EnvChanges &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The "=" is part of the match, so a change to HOME leaves a variable such as HOMEPAGE alone.
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const auto &c) { return entry.rfind(c.first + "=", 0) == 0; });
    if (!changed) env.push_back(entry);
  }
  for (const auto &[name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged while the result
// is used. The closing null is what exec-style calls need to find the end.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Numbers the input and output files, so that several Started objects in one folder do not
// overwrite each other's.
int tag_counter = 0;

}  // namespace

Started::Started(const ToolRig &rig, const std::vector<std::string> &args, const std::string &input,
                 const EnvChanges &env, bool closed_output)
    : rig_(rig), tag_("started-" + std::to_string(++tag_counter)) {
  const std::string in = rig.write_file(tag_ + ".in", input);
  const std::string out = rig.dir() + "/" + tag_ + ".out", err = rig.dir() + "/" + tag_ + ".err";
  int pipe_fds[2] = {-1, -1};
  // With O_CLOEXEC the child keeps only the copy made by dup2. If it inherited the read end as
  // well, the pipe would still have a reader and its writes would not fail.
  if (closed_output && pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  if (closed_output) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, rig.dir().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals as a shell leaves them to a command it starts: none blocked,
  // none ignored (the test process ignores SIGPIPE).
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stops, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stops);
  // The mask and the default actions take effect only with their flags set. The new session
  // detaches qktool from the test's terminal, so a Ctrl-C there is not delivered to it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{QKTOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = child_environment(rig.environment(env));
  // The two temporary pointer lists live until the end of this full expression, which is long
  // enough for posix_spawn. It returns an error number directly instead of setting errno.
  const int rc = posix_spawn(&pid_, QKTOOL_PATH, &actions, &attr, pointers(argv).data(), pointers(envs).data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (closed_output) {
    close(pipe_fds[0]);  // nobody reads: the first write gets EPIPE and SIGPIPE
    close(pipe_fds[1]);
  }
  if (rc != 0) throw std::runtime_error("cannot start qktool");
}

Started::~Started() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Call this only before wait(), which sets pid_ to -1: kill with -1 addresses every process the
// caller may signal.
void Started::signal(int signal_number) const { kill(pid_, signal_number); }

ProgramResult Started::wait() {
  ProgramResult r;
  int status = 0;
  // A signal caught by the test process can interrupt waitpid, so it is retried; the child has not
  // been reaped in that case.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  // The files are read after the process has been reaped, so everything it wrote itself is in
  // them.
  r.out = rig_.read_file(tag_ + ".out");
  r.err = rig_.read_file(tag_ + ".err");
  return r;
}

}  // namespace tooltest

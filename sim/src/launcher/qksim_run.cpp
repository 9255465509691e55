// qksim-run: runs a command against simulated tokens.
//
//   qksim-run [-f tokens.conf] [--keep-state DIR] [--] command [args...]
//
// Without -f, one QK210 and one QK10 with the simulator's default contents
// (and serials of their own) are simulated. Exit status: the command's (128 + signal when killed), 2
// for a bad tokens file or bad arguments, 127 when the command cannot run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/daemon_process.h"
#include "../common/tokens_file.h"

namespace {

constexpr int kUsageError = 2;

volatile sig_atomic_t g_child = 0;

void forward(int sig) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), sig);
}

struct Args {
  std::string tokens_file, state_dir;
  std::vector<std::string> command;
};

constexpr char kUsage[] = "usage: qksim-run [-f TOKENS_FILE] [--keep-state DIR] [--] COMMAND [ARGUMENTS]\n";

void help() {
  std::printf("%s", kUsage);
  std::printf(
      "\n"
      "Runs COMMAND against simulated QK10 and QK210 tokens: the program's own\n"
      "libusb 0.1 code finds and drives them. Inside, qksim-ctl steers the tokens\n"
      "(unplug, faults, read-only device, frame log).\n"
      "\n"
      "  -f TOKENS_FILE     the tokens, one [token] section each (mode 0600 or 0640:\n"
      "                     it holds PINs and keys); without it one QK210 with an\n"
      "                     all-zero transport key (serial 0102030405060708) and one\n"
      "                     QK10 (serial 0102030405060709)\n"
      "  --keep-state DIR   keep the tokens' data in DIR from one run to the next (a\n"
      "                     folder of yours that no one else may write, used by one\n"
      "                     simulator at a time; made if missing)\n"
      "  -h, --help         this text\n"
      "  --version          the version\n"
      "\n"
      "COMMAND gets USB_DEVFS_PATH, QKSIM_SOCKET, LD_PRELOAD (the interposer) and,\n"
      "for ssh-agent, SSH_PKCS11_HELPER and QKSIM_LD_PRELOAD.\n"
      "Exit status: COMMAND's (128 + the signal number when it was killed), 2 for\n"
      "bad arguments, a bad tokens file or a simulator that cannot start, 127 when\n"
      "COMMAND cannot be run. See qksim-run(1).\n");
}

enum class Parsed { Run, Help, Version, Bad };

Parsed parse_args(int argc, char **argv, Args &a) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s == "-h" || s == "--help") return Parsed::Help;
    if (s == "--version") return Parsed::Version;
    if (s.empty() || s[0] != '-') break;  // the command
    bool takes_value = s == "-f" || s == "--keep-state";
    if (!takes_value || i + 1 == argc) {
      std::fprintf(stderr, "qksim-run: %s: %s\n", s.c_str(), takes_value ? "needs a value" : "unknown option");
      return Parsed::Bad;
    }
    (s == "-f" ? a.tokens_file : a.state_dir) = argv[++i];
  }
  for (; i < argc; ++i) a.command.push_back(argv[i]);
  if (a.command.empty()) std::fprintf(stderr, "qksim-run: no command given\n");
  return a.command.empty() ? Parsed::Bad : Parsed::Run;
}

std::string own_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string path = buf;
  return path.substr(0, path.rfind('/'));
}

// The daemon and the interposer live next to the launcher; the environment
// may point elsewhere.
std::string sibling(const char *env, const std::string &name) {
  const char *v = std::getenv(env);
  return v && *v ? v : own_folder() + "/" + name;
}

bool is_sanitizer_runtime(const std::string &item) {
  return item.find("libasan") != std::string::npos || item.find("libtsan") != std::string::npos ||
         item.find("libubsan") != std::string::npos;
}

// The interposer goes first, except behind sanitizer runtimes, which must
// stay at the head of the list.
std::string preload_value(const std::string &interposer) {
  const char *old = std::getenv("LD_PRELOAD");
  std::string rest = qksim::without_interposer(old ? old : "");
  std::vector<std::string> items;
  for (size_t pos = 0; pos <= rest.size();) {
    size_t end = rest.find(':', pos);
    if (end == std::string::npos) end = rest.size();
    if (end > pos) items.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  size_t at = 0;
  while (at < items.size() && is_sanitizer_runtime(items[at])) ++at;
  items.insert(items.begin() + static_cast<long>(at), interposer);
  std::string out;
  for (const std::string &s : items) out += (out.empty() ? "" : ":") + s;
  return out;
}

int run_command(const std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (const std::string &s : command) argv.push_back(const_cast<char *>(s.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::perror("qksim-run: fork");
    return 127;
  }
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "qksim-run: %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  g_child = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

}  // namespace

int main(int argc, char **argv) {
  Args args;
  switch (parse_args(argc, argv, args)) {
    case Parsed::Help: help(); return 0;
    case Parsed::Version: std::printf("qksim-run %s\n", QKSIM_VERSION); return 0;
    case Parsed::Bad: std::fprintf(stderr, "%sTry 'qksim-run --help'.\n", kUsage); return kUsageError;
    case Parsed::Run: break;
  }
  std::vector<qksim::TokenSpec> tokens;
  std::string error;
  if (!args.tokens_file.empty()) {
    if (!qksim::tokens_file::load(args.tokens_file, tokens, error)) {
      std::fprintf(stderr, "qksim-run: %s\n", error.c_str());
      return kUsageError;
    }
  } else {
    // Without a file: two tokens of the default contents, told apart by
    // their serials. The QK210 then shares the all-zero transport key; use
    // a tokens file for a real one.
    tokens.resize(2);
    tokens[1].model = qksim::Model::QK10;
    tokens[1].serial.back() = tokens[0].serial.back() + 1;
  }

  std::string root;
  if (!qksim::instance::make_root(root, error)) {
    std::fprintf(stderr, "qksim-run: %s\n", error.c_str());
    return kUsageError;
  }
  qksim::DaemonProcess daemon;
  std::string tokens_path = root + "/" + qksim::instance::kTokensFile;
  if (!qksim::write_private_file(tokens_path, qksim::tokens_file::format(tokens), error) ||
      !qksim::start_daemon(sibling("QKSIMD", "qksimd"), root, tokens_path, args.state_dir, daemon, error)) {
    std::fprintf(stderr, "qksim-run: cannot start the simulator: %s\n", error.c_str());
    daemon.root = root;
    qksim::stop_daemon(daemon);
    return kUsageError;
  }

  setenv("USB_DEVFS_PATH", daemon.devfs.c_str(), 1);
  setenv("QKSIM_SOCKET", daemon.socket.c_str(), 1);
  qksim::export_preload(preload_value(sibling("QKSIM_PRELOAD", qksim::kInterposerName)), own_folder());

  // Terminal signals reach the command directly; a termination request is
  // passed on. Either way the launcher stays to clean up after it.
  signal(SIGINT, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  int status = run_command(args.command);
  qksim::stop_daemon(daemon);
  return status;
}

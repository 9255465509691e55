/*
 * Obtains one PIN and leaves it in the caller's PinText as 16 hexadecimal digits with a
 * terminator. read_pin picks a single source, in the order file option, environment variable,
 * terminal; a failure in the chosen one ends the command instead of trying the next. All three
 * sources end in accept, so the same format rule holds for each. Terminal input relies on the
 * globals g_tty and g_saved, through which a signal handler can bring the echo back.
 */
#include "pin_input.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "exit_status.h"

namespace qktool {
namespace {

constexpr std::size_t kPinDigits = PinText::kDigits;
// A PIN line, its line end and some slack; anything longer is not a PIN.
constexpr std::size_t kLineRoom = 64;

struct Source {
  Opt file_option;
  const char *env;
  const char *prompt;
};

// The user PIN and the SO PIN share --pin-file, so the role decides how the file's content is
// used; their environment variables differ. The new PIN has its own option, as a PIN change needs
// both.
Source source_of(PinRole role) {
  switch (role) {
    case PinRole::kUser: return {Opt::kPinFile, "QKTOOL_PIN", "User PIN: "};
    case PinRole::kSo: return {Opt::kPinFile, "QKTOOL_SO_PIN", "SO PIN: "};
    case PinRole::kNewUser: return {Opt::kNewPinFile, "QKTOOL_NEW_PIN", "New user PIN: "};
  }
  return {Opt::kPinFile, "QKTOOL_PIN", "PIN: "};
}

class Line {
 public:
  char *data() { return reinterpret_cast<char *>(buf_.data()); }
  static constexpr std::size_t room() { return kLineRoom; }
  std::size_t size = 0;

 private:
  qk::Wiped<kLineRoom> buf_;
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first line without its line end must be exactly 16 hexadecimal digits.
void accept(const char *text, std::size_t n, const std::string &from, PinText &pin) {
  // "0123456789abcdef\r\n" has 18 bytes: the scan stops at 17 and dropping the '\r' leaves 16.
  // Empty input leaves end at 0 and is refused. Text after the first line is ignored.
  std::size_t end = 0;
  while (end < n && text[end] != '\n') ++end;
  if (end > 0 && text[end - 1] == '\r') --end;
  bool ok = end == kPinDigits;
  for (std::size_t i = 0; ok && i < end; ++i) ok = is_hex_digit(text[i]);
  if (!ok) usage_error("the PIN " + from + " is not 16 hexadecimal digits");
  std::memcpy(pin.chars(), text, kPinDigits);
  pin.chars()[kPinDigits] = '\0';
}

void read_line(int fd, Line &line, const std::string &from) {
  while (line.size < Line::room()) {
    // A pipe may deliver the line in pieces, so reading goes on until a line end, the end of input
    // or a full buffer. A full buffer without a line end holds 64 characters, which accept
    // refuses.
    const ssize_t n = read(fd, line.data() + line.size, Line::room() - line.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usage_error("cannot read the PIN " + from + ": " + std::strerror(errno));
    if (n == 0) break;
    line.size += static_cast<std::size_t>(n);
    if (std::memchr(line.data(), '\n', line.size) != nullptr) break;
  }
}

// Like ssh with its keys: a PIN file that others can read or change is
// refused. Pipes (e.g. --pin-file <(pass show token)) are fine.
void from_file(const std::string &path, PinText &pin) {
  const std::string from = "in " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) usage_error("cannot open the PIN file " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The check uses the open descriptor, so it concerns the very file that is read, even if the
  // path is replaced meanwhile. Mode 0600 passes, 0640 does not.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    usage_error("the PIN file " + path + " is open to group or others; make it private (chmod 600)");
  }
  Line line;
  read_line(fd, line, from);
  close(fd);
  accept(line.data(), line.size, from, pin);
}

// The terminal's echo is off while the PIN is typed, and comes back also when
// the user interrupts.
int g_tty = -1;
// Must hold the terminal's settings before g_tty is set, since restore_echo writes them back
// whenever g_tty is not negative.
struct termios g_saved;
void restore_echo() {
  if (g_tty >= 0) tcsetattr(g_tty, TCSAFLUSH, &g_saved);
}
void restore_and_die(int sig) {
  restore_echo();
  // With the default action back, raise ends the process by the same signal, so the parent sees
  // the true cause. The signal is blocked while its handler runs and takes effect on return.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo goes off before the prompt shows: what is typed once the prompt is
// there must neither appear nor be flushed away as type-ahead.
void prompt_once(int tty, const char *prompt, Line &line) {
  struct termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // g_tty and the handlers are in place before the echo goes off, so an interrupt at any later
  // moment finds what it needs to restore it.
  g_tty = tty;
  struct sigaction act {}, old_int {}, old_term {}, old_hup {};
  act.sa_handler = restore_and_die;
  sigaction(SIGINT, &act, &old_int);
  sigaction(SIGTERM, &act, &old_term);
  sigaction(SIGHUP, &act, &old_hup);
  tcsetattr(tty, TCSAFLUSH, &quiet);
  (void)!write(tty, prompt, std::strlen(prompt));
  read_line(tty, line, "from the terminal");
  // Needs g_tty, so it comes before the reset to -1, and the old handlers return only once the
  // echo is back.
  restore_echo();
  g_tty = -1;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  (void)!write(tty, "\n", 1);
}

[[noreturn]] void no_source(const Source &s, PinRole role) {
  usage_error(std::string("no ") + pin_name(role) + " given: use --" + option_spec(s.file_option).name +
              " FILE, " + s.env + " or a terminal to type it on");
}

void from_terminal(const Source &s, PinRole role, PinText &pin) {
  // The controlling terminal is opened directly, so the prompt works while standard input carries
  // the data and standard output the result.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) no_source(s, role);
  if (tcgetattr(tty, &g_saved) != 0) {
    close(tty);
    no_source(s, role);
  }
  Line first;
  prompt_once(tty, s.prompt, first);
  if (role == PinRole::kNewUser) {
    Line again;
    prompt_once(tty, "Repeat new user PIN: ", again);
    // The sizes are compared first, so the comparison of bytes covers only what both lines hold.
    // Both still include their line ends; the format is checked afterwards.
    const bool same = first.size == again.size &&
                      CRYPTO_memcmp(first.data(), again.data(), first.size) == 0;
    if (!same) {
      close(tty);
      usage_error("the two new PINs differ");
    }
  }
  close(tty);
  accept(first.data(), first.size, "typed", pin);
}

}  // namespace

const char *pin_name(PinRole role) {
  switch (role) {
    case PinRole::kUser: return "user PIN";
    case PinRole::kSo: return "SO PIN";
    case PinRole::kNewUser: return "new user PIN";
  }
  return "PIN";
}

void read_pin(const Invocation &inv, PinRole role, PinText &pin) {
  const Source s = source_of(role);
  if (const std::string *path = inv.value(s.file_option)) {
    // An empty environment variable counts as not set and leads to the prompt, whereas an empty
    // PIN file is refused.
    from_file(*path, pin);
  } else if (const char *env = getenv(s.env); env != nullptr && env[0] != '\0') {
    accept(env, std::strlen(env), std::string("in ") + s.env, pin);
  } else {
    from_terminal(s, role, pin);
  }
}

}  // namespace qktool

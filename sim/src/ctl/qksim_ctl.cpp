// qksim-ctl: steers the simulated tokens of a running simulator, from a
// shell (or a test script) inside qksim-run.
//
//   qksim-ctl [--socket PATH] ACTION [ARGUMENTS]
//
// Exit status: 0 done, 2 bad usage or the simulator refused or cannot be
// reached (with a message).
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ctl_args.h"
#include "ctl_names.h"
#include "ctl_print.h"
#include "qksim/simulator.h"

namespace {

using qksim::Controller;
using qksim::ctl::Args;
using qksim::ctl::UsageError;

constexpr int kFailure = 2;
constexpr int kMaxCount = 1000000;  // times, bytes, milliseconds

struct Action {
  const char *name;
  const char *arguments;
  const char *help;
  void (*run)(Controller &, Args &);
};

int count(const std::string &text, const char *what) { return qksim::ctl::number(text, 0, kMaxCount, what); }

// Just T.
int only_token(Args &a) {
  int t = a.token();
  a.done();
  return t;
}

// T on|off.
struct Switch {
  int t;
  bool on;
};

Switch token_switch(Args &a) {
  int t = a.token();
  bool on = qksim::ctl::on_off(a.next("on or off"));
  a.done();
  return {t, on};
}

void list(Controller &c, Args &a) {
  a.done();
  std::vector<qksim::TokenState> states;
  for (int t = 0; t < c.token_count(); ++t) states.push_back(c.state(t));
  qksim::ctl::print_list(states, stdout);
}

void state(Controller &c, Args &a) { qksim::ctl::print_state(c.state(only_token(a)), stdout); }
void plug(Controller &c, Args &a) { c.plug(only_token(a)); }

void unplug(Controller &c, Args &a) {
  std::optional<std::string> after = a.option("--after");
  bool cancel = a.flag("--cancel");
  if (after && cancel) throw UsageError("--after and --cancel exclude each other");
  int t = a.token();
  a.done();
  if (cancel) c.unplug_after(t, -1);
  else if (after) c.unplug_after(t, count(*after, "--after"));
  else c.unplug(t);
}

void power_cycle(Controller &c, Args &a) {
  bool restore = a.flag("--restore");
  c.power_cycle(only_token(a), restore);
}

void read_only(Controller &c, Args &a) {
  Switch s = token_switch(a);
  c.set_read_only(s.t, s.on);
}

void force_status(Controller &c, Args &a) {
  bool always = a.flag("--always");
  std::optional<std::string> skip = a.option("--skip"), times = a.option("--times");
  if (always && times) throw UsageError("--always and --times exclude each other");
  int t = a.token();
  uint8_t command = qksim::ctl::command_code(a.next("command"));
  uint8_t status = qksim::ctl::status_byte(a.next("status"));
  a.done();
  c.force_status(t, command, status, skip ? count(*skip, "--skip") : 0,
                 always ? -1 : times ? count(*times, "--times") : 1);
}

// T N [ERRNO] of fail-get and fail-set.
struct Failures {
  int t, times, err;
};

Failures failures(Args &a, int default_errno) {
  Failures f{};
  f.t = a.token();
  f.times = count(a.next("number of transfers"), "the number of transfers");
  std::optional<std::string> err = a.next_if_any();
  a.done();
  f.err = err ? qksim::ctl::error_number(*err) : default_errno;
  return f;
}

void fail_get(Controller &c, Args &a) {
  Failures f = failures(a, EPIPE);
  c.fail_get_report(f.t, f.times, f.err);
}

void fail_set(Controller &c, Args &a) {
  Failures f = failures(a, EIO);
  c.fail_set_report(f.t, f.times, f.err);
}

// T BYTES [N] of short-get and short-set.
struct ShortTransfers {
  int t, bytes, times;
};

ShortTransfers short_transfers(Args &a) {
  ShortTransfers s{};
  s.t = a.token();
  s.bytes = qksim::ctl::number(a.next("byte count"), 0, 63, "the byte count");
  std::optional<std::string> times = a.next_if_any();
  a.done();
  s.times = times ? count(*times, "the number of transfers") : 1;
  return s;
}

void short_get(Controller &c, Args &a) {
  ShortTransfers s = short_transfers(a);
  c.short_answer(s.t, s.bytes, s.times);
}

void short_set(Controller &c, Args &a) {
  ShortTransfers s = short_transfers(a);
  c.short_set_report(s.t, s.bytes, s.times);
}

void delay(Controller &c, Args &a) {
  int t = a.token();
  int ms = count(a.next("milliseconds"), "the delay");
  a.done();
  c.delay_answers(t, ms);
}

void renew_session_key(Controller &c, Args &a) {
  Switch s = token_switch(a);
  c.renew_session_key_each_a0(s.t, s.on);
}

void frames(Controller &c, Args &a) {
  bool wire = a.flag("--wire");
  int t = a.token();
  a.done();
  qksim::ctl::print_frames(c.frames(t), wire, stdout);
}

void clear_frames(Controller &c, Args &a) { c.clear_frames(only_token(a)); }

void pauses(Controller &c, Args &a) {
  bool reset = a.flag("--reset");
  a.done();
  qksim::ctl::print_pauses(reset ? c.reset_instance_pauses() : c.instance_pauses(), stdout);
}

const Action kActions[] = {
    {"list", "", "one line per token: model, PID, serial, device file, plugged or not, access,\n"
                 "PIN attempts left, logins", list},
    {"state", "T", "token T as key=value lines, for scripts", state},
    {"plug", "T", "plug token T in again, under the next free device number; it powers up\n"
                  "(new session key, no logins)", plug},
    {"unplug", "T [--after N | --cancel]", "unplug token T now, or once it has taken N more commands (the last\n"
                                           "one taken is never answered); --cancel drops a pending --after", unplug},
    {"power-cycle", "T [--restore]", "unplug and plug token T (a new device number, handles opened before\n"
                                     "are dead); its stored data stay, --restore puts them back to its\n"
                                     "description", power_cycle},
    {"read-only", "T on|off", "token T's device file without write access for later opens (every\n"
                              "transfer fails with EPERM), or writable again", read_only},
    {"force-status", "T COMMAND STATUS [--skip N] [--times N | --always]",
     "answer COMMAND with STATUS and zeros instead of carrying it out, after\n"
     "letting N such commands through, once (--times 0 cancels)", force_status},
    {"fail-get", "T N [ERRNO]", "the next N answers (GET_REPORT) fail with ERRNO (EPIPE); the answer waits", fail_get},
    {"fail-set", "T N [ERRNO]", "the next N commands (SET_REPORT) fail with ERRNO (EIO); none arrives", fail_set},
    {"short-get", "T BYTES [N]", "the next N answers move only BYTES bytes", short_get},
    {"short-set", "T BYTES [N]", "the next N commands move only BYTES bytes; none arrives", short_set},
    {"delay", "T MS", "every answer of token T takes MS milliseconds (0: none)", delay},
    {"renew-session-key", "T on|off", "a fresh session key at every session key request (QK210)", renew_session_key},
    {"frames", "T [--wire]", "token T's frame log, one line per frame: sequence number, process,\n"
                             "direction, form, command or status, the clear bytes (--wire: as on\n"
                             "the wire); bytes that carry a PIN or key are not shown", frames},
    {"clear-frames", "T", "empty token T's frame log", clear_frames},
    {"pauses", "[--reset]", "the pauses (sleep, usleep, clock_nanosleep) of every program under this\n"
                            "simulator, as key=value lines; long_pauses counts those of a second or\n"
                            "more; --reset starts the counts again from 0", pauses},
};

// Text broken into lines of at most 80 columns, continued lines indented.
std::string wrapped(const std::string &text) {
  constexpr size_t kWidth = 80;
  std::istringstream words(text);
  std::string out, line;
  for (std::string w; words >> w;) {
    if (!line.empty() && line.size() + 1 + w.size() > kWidth) {
      out += line + "\n";
      line = "  " + w;
    } else {
      line += (line.empty() ? "" : " ") + w;
    }
  }
  return out + line;
}

void help(std::FILE *out) {
  std::fprintf(out,
               "usage: qksim-ctl [--socket PATH] ACTION [ARGUMENTS]\n"
               "\n"
               "Steers the simulated tokens of the simulator this shell runs under (qksim-run\n"
               "exports QKSIM_SOCKET; --socket names another). T is a token's number: 0, 1, ...\n"
               "in the order of the tokens file. qktool --token N counts from 1 in the order\n"
               "discovery finds the tokens, which may differ: match them by the serial that\n"
               "list shows (qktool --serial). PINs and keys are never printed.\n"
               "\n"
               "Actions:\n");
  for (const Action &a : kActions) {
    std::string text = a.help;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) text.insert(at + 1, "      ");
    std::fprintf(out, "  %s%s%s\n      %s\n", a.name, *a.arguments ? " " : "", a.arguments, text.c_str());
  }
  std::fprintf(out, "\n%s\n%s\n%s\n", wrapped("COMMAND: " + qksim::ctl::command_names() + ", or a byte as 0xNN.").c_str(),
               wrapped("STATUS: " + qksim::ctl::status_names() + ", or a byte as 0xNN.").c_str(),
               wrapped("ERRNO: " + qksim::ctl::error_names() + ", or a number.").c_str());
  std::fprintf(out, "\nExit status: 0 done; 2 bad usage, or the simulator refused or cannot be reached.\n");
}

int failure(const std::string &message, bool hint) {
  std::fprintf(stderr, "qksim-ctl: %s\n", message.c_str());
  if (hint) std::fprintf(stderr, "Try 'qksim-ctl --help'.\n");
  return kFailure;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string socket;
  size_t i = 0;
  for (; i < words.size() && words[i].rfind("-", 0) == 0; ++i) {
    if (words[i] == "--help" || words[i] == "-h") return help(stdout), 0;
    if (words[i] == "--version") return std::printf("qksim-ctl %s\n", QKSIM_VERSION), 0;
    if (words[i] != "--socket" || i + 1 == words.size()) return failure("unknown option " + words[i], true);
    socket = words[++i];
  }
  if (i == words.size()) return failure("no action given", true);
  if (words[i] == "help") return help(stdout), 0;
  const Action *action = nullptr;
  for (const Action &a : kActions)
    if (words[i] == a.name) action = &a;
  if (!action) return failure("unknown action \"" + words[i] + "\"", true);
  try {
    Args args(std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end()));
    Controller c = socket.empty() ? Controller::from_environment() : Controller(socket);
    action->run(c, args);
  } catch (const UsageError &e) {
    return failure(std::string(action->name) + ": " + e.what() + " (usage: qksim-ctl " + action->name + " " +
                       action->arguments + ")",
                   false);
  } catch (const std::exception &e) {
    return failure(e.what(), false);
  }
  return 0;
}

// The machine-wide lock of the tokens: semaphore 0 of the System V set with
// IPC key 210, 1 when free, taken with SEM_UNDO so that the kernel gives it
// back when its holder dies. What can go wrong: a holder that took it
// without undo and ended (nobody ever gets it again), a holder that hangs, a
// set made with a mode that shuts other users out, a value above 1. The set
// is only looked at: nothing here takes, gives or removes it.
#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "doctor_checks.h"
#include "protocol.h"

namespace qktool::doctor {
namespace {

constexpr mode_t kLockMode = 0666;  // as the library makes it: every user's programs share it
// A lock held by a live program is waited for this long before the tokens
// are asked (a signature of another program takes well under it).
constexpr auto kBusyWait = std::chrono::seconds(3);
constexpr auto kBusyStep = std::chrono::milliseconds(50);

union semun_arg {
  int val;
  struct semid_ds *buf;
};

const std::string kSubject = "semaphore set with IPC key " + std::to_string(qk::kSemaphoreKey);

// The set as /proc/sysvipc/sem shows it to anybody, also to a user who may
// not look at it through semctl.
struct SetRecord {
  bool found = false;
  int id = -1;
  mode_t mode = 0;
  uid_t uid = 0, cuid = 0;
  gid_t gid = 0;
};

SetRecord proc_record() {
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, nsems = 0;
    unsigned long perms = 0, uid = 0, gid = 0, cuid = 0;
    if (!(fields >> key >> id >> std::oct >> perms >> std::dec >> nsems >> uid >> gid >> cuid)) continue;
    if (key != qk::kSemaphoreKey) continue;
    return {true, static_cast<int>(id), static_cast<mode_t>(perms), static_cast<uid_t>(uid),
            static_cast<uid_t>(cuid), static_cast<gid_t>(gid)};
  }
  return {};
}

bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string process_text(pid_t pid) {
  const std::string name = command_of(pid);
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// Removing the set needs its owner, its maker or root.
std::string ipcrm(const SetRecord &r) {
  const uid_t me = geteuid();
  const bool mine = me == 0 || me == r.uid || me == r.cuid;
  return std::string(mine ? "" : "sudo ") + "ipcrm -S " + std::to_string(qk::kSemaphoreKey);
}

struct SetState {
  int value = 0;
  pid_t last = 0;  // the last process that operated on it (0: none, or in another PID namespace)
  int waiting = 0;
  time_t last_operation = 0;
};

bool read_state(int id, SetState &s) {
  struct semid_ds ds {};
  semun_arg arg{};
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
  s.last_operation = ds.sem_otime;
  s.value = semctl(id, 0, GETVAL);
  s.last = static_cast<pid_t>(semctl(id, 0, GETPID));
  s.waiting = semctl(id, 0, GETNCNT);
  return s.value >= 0;
}

// A holder that is alive gets a moment to finish before the tokens are asked.
bool wait_while_held(int id, SetState &s) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  while (s.value == 0 && alive(s.last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kBusyStep);
    if (!read_state(id, s)) return false;
  }
  return s.value != 0;
}

void state_facts(JsonObject &facts, const SetState &s, bool holder_alive, long held_for) {
  facts.add_number("value", s.value).add_number("last_pid", s.last);
  facts.add_bool("last_pid_alive", holder_alive).add_number("waiting", s.waiting);
  if (s.value == 0 && s.last_operation != 0) {
    facts.add_number("held_seconds", held_for);
  } else {
    facts.add_null("held_seconds");
  }
}

constexpr char kNotWhileAlive[] =
    "do not remove the set while its holder lives: two programs would then talk to the tokens at once";

// The set is held: by a live holder for a while, for too long, or by one
// that is gone.
void held_verdict(Finding &f, const SetRecord &r, const SetState &s, bool holder_alive, long held_for,
                  int lock_timeout) {
  const std::string waiting =
      s.waiting > 0 ? "; " + std::to_string(s.waiting) + " program(s) wait for it" : std::string();
  if (s.last_operation == 0) {
    f.verdict = Verdict::kInfo;
    f.what = "made but not yet set free by its maker; the next program sets it free after about 2 s";
    return;
  }
  if (s.last == 0) {
    f.verdict = Verdict::kWarning;
    f.what = "held for " + std::to_string(held_for) + " s by a process of another PID namespace (a container)" +
             waiting;
    f.mend = "find the program in that container; " + std::string(kNotWhileAlive);
    return;
  }
  if (!holder_alive) {
    f.verdict = Verdict::kFault;
    f.what = "stuck: taken by process " + std::to_string(s.last) +
             ", which ended without giving it back (it took it without undo); every program waits " +
             std::to_string(lock_timeout) + " s for it and gives up" + waiting;
    f.mend = ipcrm(r) + "  (safe now, since its holder has ended: the next program makes a fresh set; programs "
                        "that wait for the old one fail once and must be run again)";
    return;
  }
  if (held_for > lock_timeout) {
    f.verdict = Verdict::kFault;
    f.what = "stuck: held by " + process_text(s.last) + " for " + std::to_string(held_for) +
             " s, longer than lock_timeout (" + std::to_string(lock_timeout) + " s): other programs give up" +
             waiting;
    f.mend = "if " + process_text(s.last) + " hangs, end it: kill " + std::to_string(s.last) +
             " (the kernel then gives the lock back);\n" + kNotWhileAlive;
    return;
  }
  f.verdict = Verdict::kInfo;
  f.what = "held by " + process_text(s.last) + " for " + std::to_string(held_for) + " s" + waiting +
           "; the tokens were not asked meanwhile";
}

}  // namespace

void check_lock(Context &ctx, Report &report) {
  Finding f{"lock", kSubject};
  const SetRecord r = proc_record();
  f.facts.add_number("key", qk::kSemaphoreKey).add_bool("exists", r.found);
  if (!r.found) {
    f.what = "not made yet: the first program that uses a token makes it";
    report.add(std::move(f));
    return;
  }
  f.facts.add_number("id", r.id).add("owner", owner_text(r.uid, r.gid));
  f.facts.add("mode", mode_text(r.mode));
  const std::string made = "set " + std::to_string(r.id) + " (owner " + owner_text(r.uid, r.gid) + ", mode " +
                           mode_text(r.mode) + "): ";
  SetState s;
  if (!read_state(r.id, s)) {
    f.verdict = Verdict::kFault;
    f.what = made + "this user may not use it (" + std::strerror(errno) +
             "): every exchange with a token fails with -EACCES";
    f.mend = "once no program of its owner uses a token: " + ipcrm(r) +
             " (our programs make it anew with mode 0666)";
    ctx.lock_busy = true;
    report.add(std::move(f));
    return;
  }
  if (s.value == 0) wait_while_held(r.id, s);
  const bool holder_alive = alive(s.last);
  const long held_for = s.last_operation != 0 ? static_cast<long>(time(nullptr) - s.last_operation) : 0;
  state_facts(f.facts, s, holder_alive, held_for);
  if (s.value == 0) {
    ctx.lock_busy = true;
    held_verdict(f, r, s, holder_alive, held_for, ctx.library.lock_timeout);
  } else if (s.value > 1) {
    f.verdict = Verdict::kFault;
    f.what = "its value is " + std::to_string(s.value) + " instead of 1: that many programs may talk to the tokens "
             "at once and mix their frames";
    f.mend = "once no program uses a token: " + ipcrm(r);
  } else if ((r.mode & 0777) != kLockMode) {
    f.verdict = Verdict::kWarning;
    f.what = "free, but its mode " + mode_text(r.mode) + " keeps the programs of some users out";
    f.mend = "once no program uses a token: " + ipcrm(r) + " (our programs make it anew with mode 0666)";
  } else {
    f.what = "free" + (s.last > 0 ? "; last used by " + (holder_alive ? process_text(s.last) : "process " +
                                                          std::to_string(s.last) + ", which has ended")
                                  : std::string());
  }
  f.what = made + f.what;
  report.add(std::move(f));
}

}  // namespace qktool::doctor

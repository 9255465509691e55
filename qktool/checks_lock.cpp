// The locks of the tokens. With lock_scope = machine (the default) every
// operation takes the machine-wide lock, semaphore 0 of the System V set with
// IPC key 210, 1 when free; with lock_scope = token each token has a
// semaphore of its own in another set, one per USB address, 0 when free.
// Both are taken with SEM_UNDO, so that the kernel gives them back when their
// holder dies. What can go wrong: a holder that took the machine lock
// without undo and ended (nobody ever gets it again), a holder that hangs, a
// set made with a mode that shuts other users out, a value no holder leaves.
// The sets are only looked at: nothing here takes, gives or removes a lock.
#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "doctor_checks.h"
#include "internal.h"

namespace qktool::doctor {
namespace {

constexpr mode_t kLockMode = 0666;  // as the library makes them: every user's programs share them
// A lock held by a live program is waited for this long before the tokens
// are asked (a signature of another program takes well under it).
constexpr auto kBusyWait = std::chrono::seconds(3);
constexpr auto kBusyStep = std::chrono::milliseconds(50);

union semun_arg {
  int val;
  struct semid_ds *buf;
};

// One lock as the programs take it.
struct Lock {
  key_t key;
  int semaphore;     // its number in the set
  bool free_at_one;  // the machine lock counts down from 1; a token lock up from 0
  std::string subject;
};

std::string key_text(key_t key) {
  char text[16];
  std::snprintf(text, sizeof text, key > 0xFFFF ? "0x%x" : "%d", static_cast<unsigned>(key));
  return text;
}

// A set as /proc/sysvipc/sem shows it to anybody, also to a user who may
// not look at it through semctl.
struct SetRecord {
  bool found = false;
  int id = -1;
  mode_t mode = 0;
  uid_t uid = 0, cuid = 0;
  gid_t gid = 0;
};

SetRecord proc_record(key_t wanted) {
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, nsems = 0;
    unsigned long perms = 0, uid = 0, gid = 0, cuid = 0;
    if (!(fields >> key >> id >> std::oct >> perms >> std::dec >> nsems >> uid >> gid >> cuid)) continue;
    if (static_cast<key_t>(key) != wanted) continue;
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

// Removing a set needs its owner, its maker or root.
std::string ipcrm(const Lock &lock, const SetRecord &r) {
  const uid_t me = geteuid();
  const bool mine = me == 0 || me == r.uid || me == r.cuid;
  return std::string(mine ? "" : "sudo ") + "ipcrm -S " + key_text(lock.key);
}

struct State {
  int value = 0;
  pid_t last = 0;  // the last process that operated on the semaphore (0: none, or in another PID namespace)
  int waiting = 0;
  time_t last_operation = 0;  // of the whole set
  bool taken = false;
};

bool read_state(int id, const Lock &lock, State &s) {
  struct semid_ds ds {};
  semun_arg arg{};
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
  s.last_operation = ds.sem_otime;
  s.value = semctl(id, lock.semaphore, GETVAL);
  s.last = static_cast<pid_t>(semctl(id, lock.semaphore, GETPID));
  // Holders of a token lock wait for it to be zero.
  s.waiting = semctl(id, lock.semaphore, lock.free_at_one ? GETNCNT : GETZCNT);
  s.taken = lock.free_at_one ? s.value == 0 : s.value > 0;
  return s.value >= 0;
}

// A holder that is alive gets a moment to finish before the tokens are asked.
void wait_while_held(int id, const Lock &lock, State &s) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  while (s.taken && alive(s.last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kBusyStep);
    if (!read_state(id, lock, s)) return;
  }
}

void state_facts(JsonObject &facts, const State &s, bool holder_alive, long held_for) {
  facts.add_number("value", s.value).add_bool("held", s.taken).add_number("last_pid", s.last);
  facts.add_bool("last_pid_alive", holder_alive).add_number("waiting", s.waiting);
  if (s.taken && s.last_operation != 0) {
    facts.add_number("held_seconds", held_for);
  } else {
    facts.add_null("held_seconds");
  }
}

constexpr char kNotWhileAlive[] =
    "do not remove the set while its holder lives: two programs would then talk to the tokens at once";

// The lock is held: by a live holder for a while, for too long, or by one
// that is gone. For a token lock the time is that of the set's last
// operation, so at least this long.
void held_verdict(Finding &f, const Lock &lock, const SetRecord &r, const State &s, bool holder_alive,
                  long held_for, int lock_timeout) {
  const std::string waiting =
      s.waiting > 0 ? "; " + std::to_string(s.waiting) + " program(s) wait for it" : std::string();
  const std::string how_long = (lock.free_at_one ? "for " : "for at least ") + std::to_string(held_for) + " s";
  if (lock.free_at_one && s.last_operation == 0) {
    f.verdict = Verdict::kInfo;
    f.what = "made but not yet set free by its maker; the next program sets it free after about 2 s";
    return;
  }
  if (s.last == 0) {
    f.verdict = Verdict::kWarning;
    f.what = "held " + how_long + " by a process of another PID namespace (a container)" + waiting;
    f.mend = "find the program in that container; " + std::string(kNotWhileAlive);
    return;
  }
  if (!holder_alive) {
    f.verdict = Verdict::kFault;
    f.what = "stuck: taken by process " + std::to_string(s.last) +
             ", which ended without giving it back (it took it without undo); every program waits " +
             std::to_string(lock_timeout) + " s for it and gives up" + waiting;
    f.mend = ipcrm(lock, r) + "  (safe now, since its holder has ended: the next program makes a fresh set; "
                              "programs that wait for the old one fail once and must be run again)";
    return;
  }
  if (held_for > lock_timeout) {
    f.verdict = Verdict::kFault;
    f.what = "stuck: held by " + process_text(s.last) + " " + how_long + ", longer than lock_timeout (" +
             std::to_string(lock_timeout) + " s): other programs give up" + waiting;
    f.mend = "if " + process_text(s.last) + " hangs, end it: kill " + std::to_string(s.last) +
             " (the kernel then gives the lock back);\n" + kNotWhileAlive;
    return;
  }
  f.verdict = Verdict::kInfo;
  f.what = "held by " + process_text(s.last) + " " + how_long + waiting + "; the tokens were not asked meanwhile";
}

// One lock's finding; busy is set when it is held (then the tokens are not
// asked, since that would only wait for it).
Finding lock_finding(const Lock &lock, int lock_timeout, bool &busy) {
  Finding f{"lock", lock.subject};
  const SetRecord r = proc_record(lock.key);
  f.facts.add("key", key_text(lock.key)).add_number("semaphore", lock.semaphore).add_bool("exists", r.found);
  if (!r.found) {
    f.what = "not made yet: the first program that uses a token makes it";
    return f;
  }
  f.facts.add_number("id", r.id).add("owner", owner_text(r.uid, r.gid)).add("mode", mode_text(r.mode));
  const std::string made = "set " + std::to_string(r.id) + " (owner " + owner_text(r.uid, r.gid) + ", mode " +
                           mode_text(r.mode) + "): ";
  State s;
  if (!read_state(r.id, lock, s)) {
    f.verdict = Verdict::kFault;
    f.what = made + "this user may not use it (" + std::strerror(errno) +
             "): every exchange with a token fails with -EACCES";
    f.mend = "once no program of its owner uses a token: " + ipcrm(lock, r) +
             " (our programs make it anew with mode 0666)";
    busy = true;
    return f;
  }
  if (s.taken) wait_while_held(r.id, lock, s);
  const bool holder_alive = alive(s.last);
  const long held_for = s.last_operation != 0 ? static_cast<long>(time(nullptr) - s.last_operation) : 0;
  state_facts(f.facts, s, holder_alive, held_for);
  if (s.value > 1) {
    f.verdict = Verdict::kFault;
    f.what = "its value is " + std::to_string(s.value) + ", which no holder leaves: programs may talk to the "
             "tokens at once and mix their frames, or never get the lock";
    f.mend = "once no program uses a token: " + ipcrm(lock, r);
  } else if (s.taken) {
    busy = true;
    held_verdict(f, lock, r, s, holder_alive, held_for, lock_timeout);
  } else if ((r.mode & 0777) != kLockMode) {
    f.verdict = Verdict::kWarning;
    f.what = "free, but its mode " + mode_text(r.mode) + " keeps the programs of some users out";
    f.mend = "once no program uses a token: " + ipcrm(lock, r) + " (our programs make it anew with mode 0666)";
  } else {
    f.what = "free" + (s.last > 0 ? "; last used by " + (holder_alive ? process_text(s.last)
                                                                       : "process " + std::to_string(s.last) +
                                                                             ", which has ended")
                                  : std::string());
  }
  f.what = made + f.what;
  return f;
}

const Lock kMachineWide{qk::kSemaphoreKey, 0, true,
                        "machine-wide lock, semaphore set with IPC key " + key_text(qk::kSemaphoreKey)};

}  // namespace

void check_lock(Context &ctx, Report &report) {
  const int timeout = ctx.library.lock_timeout;
  if (!ctx.library.token_scope) {
    report.add(lock_finding(kMachineWide, timeout, ctx.lock_busy));
    return;
  }
  // Token scope: each token's own lock. Our programs leave key 210 alone
  // then, but others of the protocol take it, and with them token scope is
  // not safe.
  bool ignored = false;
  Finding machine = lock_finding(kMachineWide, timeout, ignored);
  if (machine.verdict == Verdict::kFault) machine.verdict = Verdict::kWarning;
  machine.what += " (lock_scope = token: the programs of this library do not take it)";
  report.add(std::move(machine));
  for (const DeviceFile &file : ctx.device_files) {
    const unsigned bus = static_cast<unsigned>(std::atoi(file.bus.c_str()));
    const unsigned device = static_cast<unsigned>(std::atoi(file.name.c_str()));
    if (bus < 1 || bus > qk::kMaxUsbBus || device < 1 || device > qk::kMaxUsbDevice) continue;
    const Lock lock{qk::kTokenLockKey, qk::usb_address_number(bus, device), false,
                    "token lock of " + file.bus + "/" + file.name + ", semaphore set with IPC key " +
                        key_text(qk::kTokenLockKey)};
    report.add(lock_finding(lock, timeout, ctx.lock_busy));
  }
}

}  // namespace qktool::doctor

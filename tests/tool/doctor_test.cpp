// qktool doctor on a machine set up wrong in one way at a time: each case
// names the findings that must be problems (and no others), the words of
// the mend of the first, and the exit status. The machine is built for each
// run in a mount namespace of its own: the folders udev and p11-kit read
// rules and module files from, and /usr/local/lib, hold what the case puts
// there; the tokens are simulated; the lock is this test's (an IPC
// namespace per test case). The JSON report is read with jq.

#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_rig.h"

namespace tooltest {
namespace {

using qksim::Model;

constexpr std::array<uint8_t, 4> kPid{0x0A, 0x0B, 0x0C, 0x0D};
constexpr key_t kLockKey = 210;
constexpr char kInstalledModule[] = "/usr/local/lib/pkcs11/libqktoken-pkcs11.so";

// The namespace's machine: tmpfs over the folders udev reads rules from
// (our rule goes to /run/udev/rules.d, with /run emptied), over p11-kit's
// module folders and over /usr/local/lib; then the stage's files go in.
constexpr char kMachineScript[] = R"(set -e
stage=$1; before=$2; shift 2
mount -t tmpfs qktool-test /run
mkdir -p /run/udev/rules.d
for d in /etc/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d \
         /etc/pkcs11/modules /usr/share/p11-kit/modules /usr/local/lib; do
  if [ -d "$d" ] && ! mountpoint -q "$d"; then mount -t tmpfs qktool-test "$d"; fi
done
cp -R "$stage/udev/." /run/udev/rules.d/
if [ -d /usr/share/p11-kit/modules ]; then cp -R "$stage/p11-kit/." /usr/share/p11-kit/modules/; fi
cp -R "$stage/lib/." /usr/local/lib/
if [ -n "$before" ]; then sh -c "$before"; fi
if [ -n "$NO_P11KIT" ]; then PATH=/nonexistent; fi
exec "$@"
)";

// p11-kit never ends under the AddressSanitizer runtime (whatever module it
// loads): there the doctor runs without it, and says it did not ask it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kWithP11Kit = false;
#else
constexpr bool kWithP11Kit = true;
#endif

// The problems a case expects, less p11-kit's when it is not run.
std::string expected_problems(std::string problems) {
  if (kWithP11Kit) return problems;
  for (const std::string drop : {",p11-kit", "p11-kit,", "p11-kit"}) {
    if (const auto at = problems.find(drop); at != std::string::npos) return problems.erase(at, drop.size());
  }
  return problems;
}

bool namespaces_work() {
  static const bool works = [] {
    if (geteuid() != 0) return false;
    const ProgramResult r = editor_test::run_command({"unshare", "--mount", "--propagation", "private", "true"}, "");
    return r.exit_status == 0;
  }();
  return works;
}

// A process that takes a lock of the tokens as another program would: the
// machine-wide one (1 when free), or with lock_scope = token the lock of the
// first token, 001/002 (0 when free). With undo the kernel gives it back
// when the process ends; without, never.
class LockHolder {
 public:
  LockHolder(bool undo, bool stays, bool token_lock = false) : stays_(stays) {
    const short flags = static_cast<short>(undo ? SEM_UNDO : 0);
    const int set = token_lock ? semget(kTokenLockKey, kUsbAddresses, IPC_CREAT | 0666)
                               : semget(kLockKey, 1, IPC_CREAT | 0666);
    if (set < 0 || (!token_lock && semctl(set, 0, SETVAL, 1) != 0)) throw std::runtime_error("no semaphore set");
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      sembuf machine{0, -1, flags};
      sembuf token[2] = {{kFirstTokenLock, 0, 0}, {kFirstTokenLock, 1, flags}};
      const bool taken = token_lock ? semop(set, token, 2) == 0 : semop(set, &machine, 1) == 0;
      if (write(fds[1], taken ? "y" : "n", 1) != 1) _exit(1);
      if (stays) pause();
      _exit(0);
    }
    close(fds[1]);
    char answer = 'n';
    const bool told = read(fds[0], &answer, 1) == 1;
    close(fds[0]);
    if (!told || answer != 'y') throw std::runtime_error("the holder did not take the lock");
    if (!stays) waitpid(pid_, nullptr, 0);
  }
  ~LockHolder() {
    if (!stays_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;

 private:
  static constexpr key_t kTokenLockKey = 0x716B544B;
  static constexpr int kUsbAddresses = 63 * 128;
  static constexpr unsigned short kFirstTokenLock = 2;  // bus 1, device 2

  pid_t pid_ = -1;
  bool stays_;
};

class Doctor;

// One way of setting the machine up wrong.
struct Case {
  const char *name;
  std::function<void(Doctor &)> arrange;
  const char *problems;  // the checks whose findings are warnings or faults, sorted, comma-separated
  const char *mend;      // words the mend of the first of them holds
  int exit_status;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Doctor : public ::testing::TestWithParam<Case> {
 public:
  Doctor()
      : rig({token(Model::QK210, kPid, {1, 1, 1, 1, 2, 2, 2, 2}), token(Model::QK10, kPid, {3, 3, 3, 3, 4, 4, 4, 4})}) {
    module_conf = rig.write_file("qktoken-pkcs11.conf", "pid = " + hex(kPid) + "\n", 0644);
    rig.write_file("machine.sh", kMachineScript, 0700);
  }

  // The machine as a good install leaves it, unless a case says otherwise.
  bool udev_rule = true;
  bool p11kit_module_file = true;
  std::string module = kInstalledModule;  // where the module is, and what the doctor is told
  EnvChanges env{{"XDG_SEAT", std::nullopt}};  // a session without a seat, as over ssh
  std::unique_ptr<LockHolder> holder;
  std::string module_conf;
  ToolRig rig;

  // Runs the doctor on the machine of the stage.
  ProgramResult doctor(std::vector<std::string> args = {"--json"}) { return doctor_via("", std::move(args)); }

  // The same, with a command that runs first inside the machine.
  ProgramResult doctor_via(const std::string &before, std::vector<std::string> args = {"--json"}) {
    stage_machine();
    args.insert(args.begin(), {"doctor", "--module", module});
    EnvChanges all = {{"QKTOKEN_PKCS11_CONF", module_conf}};
    if (!kWithP11Kit) all.emplace_back("NO_P11KIT", "1");
    all.insert(all.end(), env.begin(), env.end());
    return rig.qktool_by_script("exec unshare --mount --propagation private /bin/sh ./machine.sh stage '" + before +
                                    "' \"$@\"",
                                args, "", all);
  }

  // The files the machine gets: the rule, the module and p11-kit's file for it.
  void stage_machine() {
    const std::string stage = rig.dir() + "/stage";
    std::filesystem::remove_all(stage);
    for (const char *d : {"/udev", "/p11-kit", "/lib/pkcs11"}) std::filesystem::create_directories(stage + d);
    if (udev_rule) std::filesystem::copy_file(QKTOOL_TEST_UDEV_RULE, stage + "/udev/70-qktoken.rules");
    if (module == kInstalledModule) {
      std::filesystem::copy_file(QKTOOL_TEST_PKCS11_MODULE, stage + "/lib/pkcs11/libqktoken-pkcs11.so");
    } else if (!std::filesystem::exists(module)) {
      std::filesystem::copy_file(QKTOOL_TEST_PKCS11_MODULE, module);
    }
    if (p11kit_module_file) {
      std::ofstream(stage + "/p11-kit/qktoken.module") << "module: " << module << "\ncritical: no\n";
    }
  }

  // jq's answer to a filter over the report.
  std::string jq(const ProgramResult &r, const std::string &filter) {
    const ProgramResult q = rig.run({"jq", "-r", filter}, r.out);
    EXPECT_EQ(q.exit_status, 0) << "jq " << filter << ": " << q.err << "\n" << r.out;
    return q.out.empty() ? q.out : q.out.substr(0, q.out.size() - 1);
  }

  std::string problems(const ProgramResult &r) {
    return jq(r, R"([.findings[] | select(.verdict == "warning" or .verdict == "fault") | .check] | unique | join(","))");
  }
  std::string first_mend(const ProgramResult &r) {
    return jq(r, R"([.findings[] | select(.verdict == "warning" or .verdict == "fault")][0].mend // "")");
  }
};

void write_library_conf(Doctor &d, const std::string &text, mode_t mode = 0600) {
  d.rig.library_conf = d.rig.write_file("library.conf", text, mode);
}

std::string good_library_conf() { return "transport_key = " + hex(kTransportKey) + "\ndefault_user_pin = " + kDefaultUserPin + "\n"; }

const Case kCases[] = {
    {"AllIsWell", [](Doctor &) {}, "", "", 0},
    {"LibrarySettingsOthersMayWrite", [](Doctor &d) { write_library_conf(d, good_library_conf(), 0666); },
     "library-settings,token,transport-key", "chmod go-w", 1},
    {"LibrarySettingsBadLine", [](Doctor &d) { write_library_conf(d, good_library_conf() + "transport key\n"); },
     "library-settings,token,transport-key", "line 3 of", 1},
    {"ToolSettingsBadLine", [](Doctor &d) { d.rig.write_file("config/qktool.conf", "pid = 0a0b\n"); },
     "qktool-settings", "line 1 of", 1},
    {"ModuleSettingsOthersMayWrite", [](Doctor &d) { chmod(d.module_conf.c_str(), 0666); },
     "module,module-settings,p11-kit", "chmod go-w", 1},
    {"ModuleSettingsBadLine", [](Doctor &d) { d.module_conf = d.rig.write_file("p11.conf", "pid = " + hex(kPid) + "\nserial = 1\n", 0644); },
     "module,module-settings,p11-kit", "line 2 of", 1},
    {"ModuleSettingsMissing", [](Doctor &d) { unlink(d.module_conf.c_str()); }, "module,module-settings",
     "install -m 0644", 1},
    {"NoDeviceAccess", [](Doctor &d) { d.rig.sim().set_read_only(1, true); }, "device-access,token", "plugdev", 1},
    {"NoUdevRule", [](Doctor &d) { d.udev_rule = false; }, "udev-rule", "udevadm trigger", 1},
    {"NoTransportKey", [](Doctor &d) { write_library_conf(d, std::string("default_user_pin = ") + kDefaultUserPin + "\n"); },
     "token,transport-key", "transport_key in", 1},
    {"OtherTransportKey",
     [](Doctor &d) { write_library_conf(d, "transport_key = 0123456789abcdef0123456789abcdef\n"); },
     "token,transport-key", "must be the one the token holds", 1},
    {"LockHeldByAnEndedProcess", [](Doctor &d) { d.holder = std::make_unique<LockHolder>(false, false); }, "lock",
     "ipcrm -S 210", 1},
    {"LockHeldByALiveProcess", [](Doctor &d) { d.holder = std::make_unique<LockHolder>(true, true); }, "", "", 0},
    {"LockHeldLongerThanLockTimeout",
     [](Doctor &d) {
       write_library_conf(d, good_library_conf() + "lock_timeout = 1\n");
       d.holder = std::make_unique<LockHolder>(true, true);
       std::this_thread::sleep_for(std::chrono::milliseconds(2100));
     },
     "lock", "kill ", 1},
    {"TokenScopeAllIsWell", [](Doctor &d) { write_library_conf(d, good_library_conf() + "lock_scope = token\n"); },
     "", "", 0},
    {"TokenLockHeldLongerThanLockTimeout",
     [](Doctor &d) {
       write_library_conf(d, good_library_conf() + "lock_scope = token\nlock_timeout = 1\n");
       d.holder = std::make_unique<LockHolder>(true, true, true);
       std::this_thread::sleep_for(std::chrono::milliseconds(2100));
     },
     "lock", "kill ", 1},
    {"ModuleOutsideTheAgentsAllowList", [](Doctor &d) { d.module = d.rig.dir() + "/libqktoken-pkcs11.so"; },
     "ssh-agent", "ssh-agent -P", 1},
    {"P11KitDoesNotListTheModule", [](Doctor &d) { d.p11kit_module_file = false; }, "p11-kit",
     "qktoken.module", 1},
};

TEST_P(Doctor, FindsWhatIsWrongAndSaysHowToMendIt) {
  if (!namespaces_work()) GTEST_SKIP() << "needs root for a mount namespace";
  if (system("command -v p11-kit >/dev/null && command -v jq >/dev/null") != 0) GTEST_SKIP() << "needs p11-kit and jq";
  const std::string want = expected_problems(GetParam().problems);
  if (want.empty() && GetParam().exit_status != 0) GTEST_SKIP() << "a problem of p11-kit's, which is not run here";
  GetParam().arrange(*this);
  const ProgramResult r = doctor();
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.out << r.err;
  EXPECT_EQ(problems(r), want) << r.out;
  EXPECT_NE(first_mend(r).find(GetParam().mend), std::string::npos) << r.out;
  EXPECT_EQ(jq(r, ".ok"), GetParam().exit_status == 0 ? "true" : "false");
  EXPECT_EQ(r.err, "");
  // Never a key or a PIN, whatever the case.
  for (const std::string &secret : {hex(kTransportKey), std::string(kDefaultUserPin), std::string(kSoPin),
                                    std::string(kUserPin)}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, Doctor, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// The same machines, for what every report must be.
class DoctorReport : public Doctor {
 protected:
  void SetUp() override {
    if (!namespaces_work()) GTEST_SKIP() << "needs root for a mount namespace";
    if (system("command -v p11-kit >/dev/null && command -v jq >/dev/null") != 0) GTEST_SKIP() << "needs p11-kit and jq";
  }
};

TEST_F(DoctorReport, KeepsItsKeysAndTellsPeopleTheMends) {
  udev_rule = false;
  rig.sim().set_read_only(0, true);
  const ProgramResult json = doctor();
  EXPECT_EQ(jq(json, "keys | join(\",\")"), "findings,ok,problems");
  EXPECT_EQ(jq(json, "[.findings[] | keys | join(\",\")] | unique | join(\" \")"),
            "check,facts,mend,subject,verdict,what");
  EXPECT_EQ(jq(json, ".problems"), "3");
  // For people: a line per finding, each problem's mend under it, and a count.
  const ProgramResult text = doctor({});
  EXPECT_EQ(text.exit_status, 1);
  const std::string mend = jq(json, R"([.findings[] | select(.check == "udev-rule")][0].mend)");
  EXPECT_NE(text.out.find("FAULT    udev-rule: 70-qktoken.rules: no udev rule"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n         mend: " + mend + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n3 problems found"), std::string::npos) << text.out;
}

// Commands that change a token's state: data and key writes, PINs and
// logins, log-offs, retry counts, serial writes, key pairs and the private
// operation.
bool changes_the_token(uint8_t command) {
  for (const int c : {0x3D, 0x3E, 0x3F, 0x41, 0x42, 0x44, 0xA3, 0xA4, 0xA5, 0xA7}) {
    if (command == c) return true;
  }
  return false;
}

// Neither the doctor (the process that asks the tokens first) nor the
// module it loads, nor p11-kit, sends the tokens anything that changes them.
TEST_F(DoctorReport, SendsTheTokensNothingThatChangesThem) {
  const ProgramResult r = doctor();
  ASSERT_EQ(r.exit_status, 0) << r.out;
  for (int t = 0; t < rig.sim().token_count(); ++t) {
    const std::vector<qksim::FrameRecord> frames = rig.sim().frames(t);
    ASSERT_FALSE(frames.empty()) << "token " << t << " was not asked";
    const int32_t doctor = frames.front().pid;
    int own = 0;
    std::set<int32_t> askers;
    for (const qksim::FrameRecord &f : frames) {
      if (!f.command) continue;
      own += f.pid == doctor;
      askers.insert(f.pid);
      EXPECT_FALSE(changes_the_token(f.clear[0]))
          << "token " << t << " got command " << std::hex << int(f.clear[0]) << " from " << std::dec << f.pid;
    }
    EXPECT_GE(own, 2) << "the doctor did not ask token " << t;
    // The doctor, the module in its child, and p11-kit's run of the module.
    EXPECT_EQ(askers.size(), kWithP11Kit ? 3u : 2u);
    EXPECT_EQ(rig.sim().state(t).violations, 0u);
  }
}

// A qktool killed while logged in leaves the token logged in; the doctor
// says so, and its mend, run as written, logs the token off.
TEST_F(DoctorReport, FindsALoginLeftBehindAndItsMendEndsIt) {
  rig.sim().delay_answers(0, 200);  // a window for the kill while the login lasts
  Started verify(rig, {"pin", "verify", "--pid", hex(kPid), "--serial", "0101010102020202"}, "",
                 {{"QKTOOL_PIN", kUserPin}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rig.sim().state(0).user_verified == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rig.sim().state(0).user_verified, 1) << "qktool never logged in";
  verify.signal(SIGKILL);
  verify.wait();
  rig.sim().delay_answers(0, 0);
  ASSERT_EQ(rig.sim().state(0).user_verified, 1);

  const ProgramResult found = doctor();
  EXPECT_EQ(found.exit_status, 1);
  EXPECT_EQ(problems(found), "token") << found.out;
  const std::string mend = first_mend(found);
  ASSERT_EQ(mend.rfind("run any qktool command on it, which logs the token off first: qktool ", 0), 0u) << mend;
  // The command of the mend, as a user would run it.
  std::vector<std::string> command;
  std::istringstream words(mend.substr(mend.find(": qktool ") + std::strlen(": qktool ")));
  for (std::string w; words >> w;) command.push_back(w);
  EXPECT_EQ(rig.qktool(command).exit_status, 0);
  EXPECT_EQ(rig.sim().state(0).user_verified, 0);
  EXPECT_EQ(doctor().exit_status, 0);
}

// The agent's own log says whether it takes the module from where it is.
TEST_F(DoctorReport, AgreesWithTheAgentOnItsAllowList) {
  if (system("command -v ssh-agent >/dev/null && command -v ssh-add >/dev/null") != 0) GTEST_SKIP() << "needs ssh-agent";
  rig.write_file("askpass", std::string("#!/bin/sh\necho ") + kUserPin + "\n", 0700);
  // Inside the machine: the agent is asked for the module, then the doctor.
  // Its answer to the path needs neither the tokens nor the runtimes of
  // this build's tests.
  rig.write_file("agent.sh", R"(module=$1
env -u LD_PRELOAD ssh-agent -d -a "$PWD/agent.sock" > agent.log 2>&1 & agent=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -S agent.sock ] && break; sleep 0.2; done
SSH_AUTH_SOCK=$PWD/agent.sock SSH_ASKPASS=$PWD/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none \
  timeout 20 env -u LD_PRELOAD ssh-add -s "$module" < /dev/null > /dev/null 2>&1
kill $agent; wait $agent; rm -f agent.sock
)",
                 0700);
  for (const std::string &where : {std::string(kInstalledModule), rig.dir() + "/libqktoken-pkcs11.so"}) {
    SCOPED_TRACE(where);
    module = where;
    std::filesystem::remove(rig.dir() + "/agent.log");
    const ProgramResult r = doctor_via("./agent.sh " + module);
    const std::string agent = rig.read_file("agent.log");
    const bool refused = agent.find("provider not allowed") != std::string::npos;
    ASSERT_NE(agent.find("process_add_smartcard_key"), std::string::npos) << "the agent was not asked:\n" << agent;
    EXPECT_EQ(jq(r, R"(.findings[] | select(.check == "ssh-agent") | .verdict)"), refused ? "warning" : "ok")
        << agent;
  }
}

}  // namespace
}  // namespace tooltest

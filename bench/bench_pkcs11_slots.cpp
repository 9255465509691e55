// The PKCS#11 module's slots, with real pauses and 2 ms per answer as a real
// token's:
//  - whole client runs (pkcs11-tool -L, one signature, ssh-keygen -D), each
//    against its floor: the frames the flow needs, as that many exchanges
//    made with libusb 0.1 directly;
//  - a long-lived client's slot list while nothing changes (a reading of
//    the device folder and a compare), against the module's cheapest call;
//  - another thread's C_GetTokenInfo while slot lists look for a token that
//    is plugged in and pulled out again and again, against one exchange.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compare.h"
#include "p11_bench.h"
#include "rig.h"

extern char **environ;

namespace qkbench {
namespace {

constexpr int kAnswerDelayMs = 2;
constexpr int kExchangeSamples = 200;

// One exchange with libusb directly (a clear session key request, which
// every model answers), median seconds, with the delay in place.
double exchange_seconds(RawDevice &dev) {
  Frame probe{}, answer{};
  probe[0] = 0xA0;
  std::vector<double> samples;
  for (int i = 0; i < kExchangeSamples; ++i) {
    const auto start = Clock::now();
    dev.exchange(probe, answer);
    samples.push_back(seconds(Clock::now() - start));
  }
  return median(samples);
}

// Runs argv in folder (output dropped) with env added to this process's
// environment, and waits; aborts unless it exits 0 (or at all, when it may
// fail).
void run_client(const std::vector<std::string> &argv, const std::string &folder,
                const std::vector<std::string> &env = {}, bool may_fail = false) {
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);   // the first of a name counts
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      (!may_fail && WEXITSTATUS(status) != 0)) {
    fail("client " + argv[0] + " failed");
  }
}

struct ClientFlow {
  std::vector<std::string> argv;   // after the program, the module's path is added where "M" stands
  int frames_needed;               // the flow's own exchanges, discovery's 4 included
};

std::vector<std::string> with_module(std::vector<std::string> argv) {
  for (std::string &a : argv) {
    if (a == "M") a = QK_PKCS11_MODULE;
  }
  return argv;
}

// A client run against the flow's frames through libusb, and against the
// same client with no device to talk to.
void BM_Pkcs11Client(benchmark::State &st, ClientFlow flow) {
  module_settings();
  qksim::Options options;
  options.real_sleep = true;
  qksim::Simulator sim({simulated_token(qksim::Model::QK210)}, options);
  const std::string folder = std::filesystem::path(getenv("QKTOKEN_CONF")).parent_path();
  std::ofstream(folder + "/message") << "signed in a benchmark\n";
  run_client(with_module({"pkcs11-tool", "--module", "M", "--login", "--login-type", "so", "--so-pin",
                          kSoPinText, "--keypairgen", "--key-type", "rsa:1024", "--label", "bench"}),
             folder);
  sim.delay_answers(0, kAnswerDelayMs);
  auto raw = open_raw_devices();
  if (raw.size() != 1) fail("expected one simulated device");
  const double exchange = exchange_seconds(raw[0]);
  Frame probe{}, answer{};
  probe[0] = 0xA0;
  const auto floor = [&] {
    for (int i = 0; i < flow.frames_needed; ++i) raw[0].exchange(probe, answer);
  };
  const std::vector<std::string> argv = with_module(flow.argv);
  std::size_t frames_sent = 0;
  const auto client = [&] {
    sim.clear_frames(0);
    run_client(argv, folder);
    frames_sent = wire_commands(sim, 0).size();
  };
  // The same client on a bus without devices: its own start and work and
  // the module's loading, without any exchange.
  const std::string no_devices = folder + "/no-devices";
  std::filesystem::create_directories(no_devices + "/001");
  const auto alone = [&] { run_client(argv, folder, {"USB_DEVFS_PATH=" + no_devices}, true); };
  // The three in turns, each first in its turn in rotation, so that none
  // always meets a warm or a cold machine.
  const std::function<void()> paths[] = {floor, client, alone};
  std::vector<double> times[3];
  sim.reset_instance_pauses();
  int turn = 0;
  for (auto _ : st) {
    for (int i = 0; i < 3; ++i) {
      const int p = (turn + i) % 3;
      const auto start = Clock::now();
      paths[p]();
      times[p].push_back(seconds(Clock::now() - start));
    }
    ++turn;
  }
  report(st, Samples{times[0], times[1]});
  const double client_alone = median(times[2]);
  st.counters["client_alone_ns"] = client_alone * 1e9;
  st.counters["ratio_beyond_client"] = (median(times[1]) - client_alone) / median(times[0]);
  st.counters["frames_sent"] = static_cast<double>(frames_sent);
  st.counters["frames_needed"] = flow.frames_needed;
  st.counters["exchange_us"] = exchange * 1e6;
  st.counters["pauses"] = static_cast<double>(sim.pauses_seen());
  unsetenv("QKSIM_REAL_SLEEP");
}
BENCHMARK_CAPTURE(BM_Pkcs11Client, pkcs11_tool_list, ClientFlow{{"pkcs11-tool", "--module", "M", "-L"}, 4})
    ->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pkcs11Client, pkcs11_tool_sign,
                  ClientFlow{{"pkcs11-tool", "--module", "M", "--login", "--pin", kUserPinText, "--sign", "-m",
                              "SHA256-RSA-PKCS", "--input-file", "message", "--output-file", "signature"},
                             13})
    ->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pkcs11Client, ssh_keygen_D, ClientFlow{{"ssh-keygen", "-D", "M"}, 9})
    ->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// A size query and the list, as a client that polls makes them, while
// nothing was plugged or pulled out; the floor is C_GetInfo.
void BM_Pkcs11SlotListUnchanged(benchmark::State &st) {
  module_settings();
  qksim::TokenSpec qk10 = simulated_token(qksim::Model::QK10);
  qk10.serial[7] ^= 0xFF;   // a serial of its own: a slot of its own
  qksim::Simulator sim({simulated_token(qksim::Model::QK210), qk10});
  CK_FUNCTION_LIST *p11 = load_module();
  check(p11->C_Initialize(nullptr), "C_Initialize");
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  check(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  if (count != 2) fail("expected two slots");
  sim.clear_frames(0);
  sim.clear_frames(1);
  const auto floor = [&] {
    CK_INFO info;
    check(p11->C_GetInfo(&info), "C_GetInfo");
  };
  const auto list = [&] {
    CK_ULONG n = 0;
    check(p11->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    check(p11->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  };
  report(st, interleave(st, 1, floor, list));
  st.counters["frames_sent"] = static_cast<double>(sim.frames(0).size() + sim.frames(1).size());
  p11->C_Finalize(nullptr);
}
BENCHMARK(BM_Pkcs11SlotListUnchanged)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// C_GetTokenInfo of one token, timed call by call, while another thread's
// slot lists find a second token that is pulled out and plugged in again
// and again (each plug: a discovery that probes it, four exchanges). The
// figure is the slowest call made during a discovery, against one exchange.
void BM_Pkcs11TokenInfoDuringRescan(benchmark::State &st) {
  module_settings();
  qksim::Options options;
  options.real_sleep = true;
  qksim::TokenSpec kept_spec = simulated_token(qksim::Model::QK210), churned = kept_spec;
  churned.serial[7] ^= 0xFF;
  qksim::Simulator sim({kept_spec, churned}, options);
  for (int t = 0; t < 2; ++t) sim.delay_answers(t, kAnswerDelayMs);
  double exchange = 0;
  {
    auto raw = open_raw_devices();
    if (raw.size() != 2) fail("expected two simulated devices");
    exchange = exchange_seconds(raw[0]);
  }
  CK_FUNCTION_LIST *p11 = load_module();
  check(p11->C_Initialize(nullptr), "C_Initialize");
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  check(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  if (count != 2) fail("expected two slots");
  // The token that stays: token 0, told by its serial.
  CK_SLOT_ID kept = slots[0];
  CK_TOKEN_INFO info;
  check(p11->C_GetTokenInfo(kept, &info), "C_GetTokenInfo");
  if (info.serialNumber[15] != "0123456789ABCDEF"[kept_spec.serial[7] & 0xF]) kept = slots[1];
  std::atomic<bool> stop{false}, discovering{false};
  std::atomic<int> discoveries{0};
  std::thread churn([&] {
    while (!stop) {
      sim.unplug(1);
      CK_ULONG n = 0;
      p11->C_GetSlotList(CK_TRUE, nullptr, &n);
      sim.plug(1);
      discovering = true;
      p11->C_GetSlotList(CK_TRUE, nullptr, &n);
      discovering = false;
      ++discoveries;
    }
  });
  std::vector<double> during, all;
  for (auto _ : st) {
    const bool in_discovery = discovering;
    const auto start = Clock::now();
    const CK_RV rv = p11->C_GetTokenInfo(kept, &info);
    const double t = seconds(Clock::now() - start);
    if (rv != CKR_OK) fail("C_GetTokenInfo during a discovery");
    st.SetIterationTime(t);
    all.push_back(t);
    if (in_discovery && discovering) during.push_back(t);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  churn.join();
  if (during.empty()) fail("no call fell into a discovery");
  st.counters["median_us"] = median(all) * 1e6;
  st.counters["during_max_us"] = *std::max_element(during.begin(), during.end()) * 1e6;
  st.counters["during_calls"] = static_cast<double>(during.size());
  st.counters["discoveries"] = discoveries.load();
  st.counters["exchange_us"] = exchange * 1e6;
  st.counters["max_over_exchange"] = *std::max_element(during.begin(), during.end()) / exchange;
  p11->C_Finalize(nullptr);
  unsetenv("QKSIM_REAL_SLEEP");
}
BENCHMARK(BM_Pkcs11TokenInfoDuringRescan)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qkbench

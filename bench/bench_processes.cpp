// Throughput of RSA private-key operations (7 exchanges each) made by 1 and
// 4 processes at once on one simulated QK210. Each operation holds the
// machine-wide semaphore from its first frame to its last, so the token
// serves one operation at a time whatever the number of processes; the
// figure shows what that costs beside the floor: one process sending the
// same wire frames with libusb 0.1 directly, without any lock.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <vector>

#include "children.h"
#include "compare.h"
#include "rig.h"
#include "qktoken.h"

namespace qkbench {
namespace {

constexpr int kOperationsPerProcess = 60;

// A child opens the token itself (it does not inherit the parent's), says so
// on `ready`, waits for `go` to close, makes its operations and exits with 0
// when all succeeded. The parent times from `go` to the last exit.
pid_t start_process(const int ready[2], const int go[2]) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(ready[0]);
  close(go[1]);  // the go pipe closes once the parent's end is the last
  int h = -1;
  // One operation before the clock starts: the child's first touches of its
  // memory (copy-on-write) and of the simulator are not the library's cost.
  if (qk_OpenToken(&h, kPidText, 1) != QK_OK || rsa_private(h) != QK_OK) _exit(1);
  if (write(ready[1], "r", 1) != 1) _exit(1);
  char c;
  while (read(go[0], &c, 1) > 0) {
  }
  for (int i = 0; i < kOperationsPerProcess; ++i) {
    if (rsa_private(h) != QK_OK) _exit(2);
  }
  _exit(0);  // no close: a close would log the token off for everybody
}

// Seconds from the go signal until `processes` children made their
// operations.
double run_processes(int processes) {
  return run_children(processes, [](int, const int ready[2], const int go[2]) { return start_process(ready, go); });
}

void BM_RsaProcesses(benchmark::State &st) {
  const int processes = static_cast<int>(st.range(0));
  qksim::Simulator sim({simulated_token(qksim::Model::QK210)});
  auto raw = open_raw_devices();
  if (raw.size() != 1) fail("expected one simulated device");
  const auto handles = find_and_open(1, 1);
  const int h = handles[0];
  std::array<unsigned char, QK_RSA_BLOCK_SIZE> modulus{}, exponent{};
  if (qk_Verify(h, QK_PIN_SO, kSoPinText) != QK_OK) fail("qk_Verify");
  if (qk_RSAGenKey(h, 1024, modulus.data(), exponent.data()) != QK_OK) fail("qk_RSAGenKey");
  sim.clear_frames(0);
  if (rsa_private(h) != QK_OK) fail("qk_RSAPrivateEncrypt");
  const auto frames = wire_commands(sim, 0);

  const int operations = processes * kOperationsPerProcess;
  Samples s;
  for (auto _ : st) {
    const auto start = Clock::now();
    for (int i = 0; i < operations; ++i) replay(raw[0], frames);
    s.floor.push_back(seconds(Clock::now() - start) / operations);
    const double lib = run_processes(processes);
    s.lib.push_back(lib / operations);
    st.SetIterationTime(lib);
    sim.clear_frames(0);
  }
  report(st, s);
  st.counters["processes"] = processes;
  st.counters["floor_rsa_per_s"] = 1.0 / median(s.floor);
  st.counters["lib_rsa_per_s"] = 1.0 / median(s.lib);
  st.counters["violations"] = static_cast<double>(sim.violations(0));
  close_all(handles);
}
BENCHMARK(BM_RsaProcesses)->Arg(1)->Arg(4)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qkbench

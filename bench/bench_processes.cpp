// Throughput of RSA private-key operations (7 exchanges each) made by 1 and
// 4 processes at once on one simulated QK210. Each operation holds the
// machine-wide semaphore from its first frame to its last, so the token
// serves one operation at a time whatever the number of processes; the
// figure shows what that costs beside the floor: one process sending the
// same wire frames with libusb 0.1 directly, without any lock.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "children.h"
#include "compare.h"
#include "qktoken.h"
#include "rig.h"

namespace qkbench {
namespace {

constexpr int kOperationsPerProcess = 60;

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
    const double lib = run_children(processes, [](int, const StartLine &line) {
      return start_rsa_process(1, kOperationsPerProcess, line);
    });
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

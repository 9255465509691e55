// Throughput of raw RSA private-key operations (7 exchanges each) on N
// simulated QK210 tokens at once, one process per token, each answer delayed
// 2 ms as a real token's. With lock_scope = machine the token operations
// wait for each other whatever token they address; with lock_scope = token
// (QK_BENCH_LOCK_SCOPE=token, see run.sh) they run side by side, and N tokens
// should give N times one token's throughput. Floor: the same N processes
// sending each its token's wire frames with libusb 0.1 directly, no lock,
// which shows what the simulator and the machine allow.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <vector>

#include "children.h"
#include "compare.h"
#include "qktoken.h"
#include "rig.h"

namespace qkbench {
namespace {

constexpr int kOperationsPerProcess = 20;
constexpr int kAnswerDelayMs = 2;

// The floor's child: replays its token's frames of one operation.
pid_t start_replay(RawDevice &dev, const std::vector<Frame> &frames, const StartLine &line) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  replay(dev, frames);
  ready_and_wait(line);
  for (int i = 0; i < kOperationsPerProcess; ++i) replay(dev, frames);
  _exit(0);
}

void BM_RsaTokens(benchmark::State &st) {
  const int tokens = static_cast<int>(st.range(0));
  qksim::Simulator sim(std::vector<qksim::TokenSpec>(static_cast<std::size_t>(tokens),
                                                     simulated_token(qksim::Model::QK210)));
  auto raw = open_raw_devices();
  const auto token_of = map_devices(sim, tokens, raw);
  const auto handles = find_and_open(tokens, tokens);
  // Each token's wire frames of one operation, for the floor.
  std::vector<std::vector<Frame>> frames(static_cast<std::size_t>(tokens));
  for (int h : handles) {
    std::array<unsigned char, QK_RSA_BLOCK_SIZE> modulus{}, exponent{};
    if (qk_Verify(h, QK_PIN_SO, kSoPinText) != QK_OK) fail("qk_Verify");
    if (qk_RSAGenKey(h, 1024, modulus.data(), exponent.data()) != QK_OK) fail("qk_RSAGenKey");
    for (int t = 0; t < tokens; ++t) sim.clear_frames(t);
    if (rsa_private(h) != QK_OK) fail("qk_RSAPrivateEncrypt");
    for (int t = 0; t < tokens; ++t) {
      if (!sim.frames(t).empty()) frames[static_cast<std::size_t>(t)] = wire_commands(sim, t);
    }
  }
  for (int t = 0; t < tokens; ++t) sim.delay_answers(t, kAnswerDelayMs);
  std::vector<double> per_second, floor_per_second;
  for (auto _ : st) {
    const double floor = run_children(tokens, [&](int i, const StartLine &line) {
      RawDevice &dev = raw[static_cast<std::size_t>(i - 1)];
      return start_replay(dev, frames[static_cast<std::size_t>(token_of.at(dev.name()))], line);
    });
    floor_per_second.push_back(tokens * kOperationsPerProcess / floor);
    const double elapsed = run_children(tokens, [](int i, const StartLine &line) {
      return start_rsa_process(i, kOperationsPerProcess, line);
    });
    st.SetIterationTime(elapsed);
    per_second.push_back(tokens * kOperationsPerProcess / elapsed);
  }
  unsigned long violations = 0;
  for (int t = 0; t < tokens; ++t) violations += sim.violations(t);
  unsigned present = 0;
  qk_GetSettingsStatus(nullptr, &present);
  st.counters["tokens"] = tokens;
  st.counters["token_scope"] = (present & QK_SETTINGS_LOCK_SCOPE_TOKEN) != 0 ? 1 : 0;
  st.counters["rsa_per_s"] = median(per_second);
  st.counters["floor_rsa_per_s"] = median(floor_per_second);
  st.counters["violations"] = static_cast<double>(violations);
  close_all(handles);
}
BENCHMARK(BM_RsaTokens)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qkbench

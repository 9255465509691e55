// Throughput of raw RSA private-key operations (7 exchanges each) on N
// simulated QK210 tokens at once, one process per token, each answer delayed
// 2 ms as a real token's. With lock_scope = machine the token operations
// wait for each other whatever token they address; with lock_scope = token
// (QK_BENCH_LOCK_SCOPE=token, see run.sh) they run side by side, and N tokens
// should give N times one token's throughput. Floor: the same N processes
// sending each its token's wire frames with libusb 0.1 directly, no lock,
// which shows what the simulator and the machine allow.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "compare.h"
#include "qktoken.h"
#include "rig.h"

namespace qkbench {
namespace {

constexpr int kOperationsPerProcess = 20;
constexpr int kAnswerDelayMs = 2;

int rsa_private(int handle) {
  std::array<unsigned char, QK_RSA_BLOCK_SIZE> block{};
  block.fill(0x5A);
  block[0] = 0;  // below any 1024-bit modulus
  int length = QK_RSA_BLOCK_SIZE;
  return qk_RSAPrivateEncrypt(handle, block.data(), &length, 2);
}

// A child opens token `index` itself, makes one operation untimed, says so
// on `ready`, waits for `go` to close and makes its operations.
pid_t start_process(int index, const int ready[2], const int go[2]) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(ready[0]);
  close(go[1]);
  int h = -1;
  if (qk_OpenToken(&h, kPidText, index) != QK_OK || rsa_private(h) != QK_OK) _exit(1);
  if (write(ready[1], "r", 1) != 1) _exit(1);
  char c;
  while (read(go[0], &c, 1) > 0) {
  }
  for (int i = 0; i < kOperationsPerProcess; ++i) {
    if (rsa_private(h) != QK_OK) _exit(2);
  }
  _exit(0);  // no close: its log-off is not part of the figure
}

// The floor's child: replays its token's frames of one operation.
pid_t start_replay(RawDevice &dev, const std::vector<Frame> &frames, const int ready[2], const int go[2]) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(ready[0]);
  close(go[1]);
  replay(dev, frames);
  if (write(ready[1], "r", 1) != 1) _exit(1);
  char c;
  while (read(go[0], &c, 1) > 0) {
  }
  for (int i = 0; i < kOperationsPerProcess; ++i) replay(dev, frames);
  _exit(0);
}

// Seconds from the go signal until every child made its operations; start(i,
// ready, go) starts child i = 1..count.
template <typename Start>
double run_children(int count, Start start) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) fail("pipe");
  std::vector<pid_t> children;
  for (int i = 1; i <= count; ++i) children.push_back(start(i, ready, go));
  for (int i = 0; i < count; ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) fail("a process could not open its token");
  }
  const auto started = Clock::now();
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("a process failed its operations");
    }
  }
  const double elapsed = seconds(Clock::now() - started);
  close(ready[0]);
  close(ready[1]);
  close(go[0]);
  return elapsed;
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
    const double floor = run_children(tokens, [&](int i, const int ready[2], const int go[2]) {
      RawDevice &dev = raw[static_cast<std::size_t>(i - 1)];
      return start_replay(dev, frames[static_cast<std::size_t>(token_of.at(dev.name()))], ready, go);
    });
    floor_per_second.push_back(tokens * kOperationsPerProcess / floor);
    const double elapsed = run_children(tokens, start_process);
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

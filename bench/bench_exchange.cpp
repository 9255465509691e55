// One whole exchange through the simulator: CommandReport (PID query) with
// the channel off (QK10) and on (QK210), against the same frame sent with
// libusb 0.1 directly (claim, SET_REPORT, GET_REPORT, release). The floor
// replays the exact wire bytes the library produced, so the token does the
// same work on both paths and the difference is the library's own cost
// (semaphore, frame wrap/unwrap, status mapping).
#include <benchmark/benchmark.h>

#include "compare.h"
#include "rig.h"
#include "qktoken.h"

namespace qkbench {
namespace {

constexpr uint8_t kGetPidCommand = 0x46;

void BM_Exchange(benchmark::State &st) {
  const bool channel = st.range(0) != 0;
  qksim::Simulator sim({simulated_token(channel ? qksim::Model::QK210 : qksim::Model::QK10)});
  auto raw = open_raw_devices();
  if (raw.size() != 1) fail("expected one simulated device");
  const auto handles = find_and_open(1, 1);
  const int h = handles[0];

  Frame command{}, response{}, answer{};
  auto lib = [&] {
    command.fill(0);   // wrapped in place: rebuilt for every exchange
    command[0] = kGetPidCommand;
    if (CommandReport(h, command.data(), response.data()) != QK_OK) fail("CommandReport");
  };
  sim.clear_frames(0);
  lib();
  const auto records = sim.frames(0);
  if (records.empty() || records[0].wrapped != channel) fail("channel not as intended");
  const Frame wire = records[0].wire;
  sim.clear_frames(0);

  auto floor = [&] { raw[0].exchange(wire, answer); };
  qksim::reset_pause_counts();
  report(st, interleave(st, 1, floor, lib));
  st.counters["poll_pauses"] = static_cast<double>(qksim::pause_counts().usleeps);
  close_all(handles);
}
BENCHMARK(BM_Exchange)->ArgName("channel")->Arg(0)->Arg(1)
    ->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qkbench

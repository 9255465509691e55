// Multi-exchange operations through the simulator on a QK210: qk_Read and
// qk_Write of the whole 6144-byte data area (103 exchanges each) and an RSA
// private-key operation (7 exchanges). The floor replays the wire frames of
// one library run with libusb 0.1 directly, so it includes the token's work
// (the simulator's RSA computation too) and leaves only the library's cost.
#include <benchmark/benchmark.h>

#include <array>

#include "compare.h"
#include "rig.h"
#include "qktoken.h"

namespace qkbench {
namespace {

enum Operation { kRead, kWrite, kRsaPrivate };

void BM_Operation(benchmark::State &st, Operation op) {
  qksim::Simulator sim({simulated_token(qksim::Model::QK210)});
  auto raw = open_raw_devices();
  if (raw.size() != 1) fail("expected one simulated device");
  const auto handles = find_and_open(1, 1);
  const int h = handles[0];
  // Writing needs a login and key generation the SO's.
  if (qk_Verify(h, QK_PIN_SO, kSoPinText) != QK_OK) fail("qk_Verify");

  std::array<unsigned char, QK_DATA_AREA_SIZE> area{};
  for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<unsigned char>(i * 7);
  std::array<unsigned char, QK_RSA_BLOCK_SIZE> modulus{}, exponent{}, block{};
  if (op == kRsaPrivate && qk_RSAGenKey(h, 1024, modulus.data(), exponent.data()) != QK_OK)
    fail("qk_RSAGenKey");

  auto lib = [&] {
    int rc = QK_OK;
    switch (op) {
      case kRead: rc = qk_Read(h, 0, QK_DATA_AREA_SIZE, area.data()); break;
      case kWrite: rc = qk_Write(h, 0, QK_DATA_AREA_SIZE, area.data()); break;
      case kRsaPrivate: {
        block.fill(0x5A);
        block[0] = 0;   // below any 1024-bit modulus
        int length = QK_RSA_BLOCK_SIZE;
        rc = qk_RSAPrivateEncrypt(h, block.data(), &length, 2);
        break;
      }
    }
    if (rc != QK_OK) fail("operation gave " + std::to_string(rc));
  };
  sim.clear_frames(0);
  lib();
  const auto frames = wire_commands(sim, 0);
  sim.clear_frames(0);

  auto floor = [&] { replay(raw[0], frames); };
  qksim::reset_pause_counts();
  report(st, interleave(st, 1, floor, lib), static_cast<int>(frames.size()));
  st.counters["poll_pauses"] = static_cast<double>(qksim::pause_counts().usleeps);
  st.counters["exchanges"] = static_cast<double>(frames.size());
  close_all(handles);
}
BENCHMARK_CAPTURE(BM_Operation, qk_Read_6144, kRead)
    ->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, qk_Write_6144, kWrite)
    ->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, qk_RSAPrivateEncrypt_raw, kRsaPrivate)
    ->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qkbench

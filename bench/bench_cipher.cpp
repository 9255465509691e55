// Channel cipher per exchange: wrap of one 63-byte command body plus unwrap
// of one 63-byte answer body. The floor is the work no implementation can
// avoid: sixteen DES_ecb3_encrypt block operations (seven whole blocks and
// the overlapping final block, each way) with the key schedules built
// beforehand.
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "compare.h"
#include "desen/channel_cipher.h"
#include "qktoken.h"

namespace qkbench {
namespace {

constexpr int kBodySize = 63;
constexpr int kWholeBlocks = 7;
constexpr int kFinalBlock = 55;   // body offset of the block that overlaps the seventh
constexpr int kBatch = 32;        // exchanges per timed batch: keeps clock reads out of the figure

using Body = std::array<uint8_t, kBodySize>;

struct Schedules {
  DES_key_schedule k1, k2, k3;
  explicit Schedules(uint8_t key[24]) {
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock *>(key), &k1);
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock *>(key + 8), &k2);
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock *>(key + 16), &k3);
  }
  void block(uint8_t *b, int enc) {
    DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock *>(b), reinterpret_cast<DES_cblock *>(b),
                     &k1, &k2, &k3, enc);
  }
};

void floor_exchange(Schedules &ks, Body &command, Body &answer) {
  for (int i = 0; i < kWholeBlocks; ++i) ks.block(command.data() + 8 * i, DES_ENCRYPT);
  ks.block(command.data() + kFinalBlock, DES_ENCRYPT);
  ks.block(answer.data() + kFinalBlock, DES_DECRYPT);
  for (int i = 0; i < kWholeBlocks; ++i) ks.block(answer.data() + 8 * i, DES_DECRYPT);
}

struct Material {
  std::array<uint8_t, 24> key{};
  Body command{}, answer{};
  Material() {
    RAND_bytes(key.data(), 16);
    std::copy_n(key.begin(), 8, key.begin() + 16);   // K1, K2, K1 as the channel key
    RAND_bytes(command.data(), kBodySize);
    RAND_bytes(answer.data(), kBodySize);
  }
};

// Runs lib_exchange(m) (one wrap of m.command plus one unwrap of m.answer)
// against the floor on the same key and bodies.
template <class Lib>
void against_floor(benchmark::State &st, Material &m, Lib &&lib_exchange) {
  Schedules ks(m.key.data());
  auto floor = [&] {
    floor_exchange(ks, m.command, m.answer);
    benchmark::ClobberMemory();
  };
  auto lib = [&] {
    lib_exchange(m);
    benchmark::ClobberMemory();
  };
  report(st, interleave(st, kBatch, floor, lib));
}

// Exported TDesEncrypt/TDesDecrypt on the raw 24-byte channel key.
void BM_ChannelCipher_Exported(benchmark::State &st) {
  Material m;
  against_floor(st, m, [](Material &x) {
    TDesEncrypt(x.command.data(), x.command.data(), kBodySize, x.key.data());
    TDesDecrypt(x.answer.data(), x.answer.data(), kBodySize, x.key.data());
  });
}
BENCHMARK(BM_ChannelCipher_Exported)->Unit(benchmark::kMicrosecond);

// The transport's path: CommandReport wraps and unwraps with the schedules
// the device layer keeps per entry (built once per discovery).
void BM_ChannelCipher_Transport(benchmark::State &st) {
  Material m;
  qk::ChannelSchedule entry;
  entry.set(m.key);
  against_floor(st, m, [&entry](Material &x) {
    qk::channel_wrap(entry, x.command);
    qk::channel_unwrap(entry, x.answer);
  });
}
BENCHMARK(BM_ChannelCipher_Transport)->Unit(benchmark::kMicrosecond);

// What one key schedule costs beside one block operation: explains the
// exported functions' figure (they build three schedules per block).
void BM_KeyScheduleVsBlock(benchmark::State &st) {
  Material m;
  Schedules ks(m.key.data());
  DES_key_schedule scratch;
  auto floor = [&] {
    ks.block(m.command.data(), DES_ENCRYPT);
    benchmark::ClobberMemory();
  };
  auto lib = [&] {
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock *>(m.key.data()), &scratch);
    benchmark::DoNotOptimize(scratch);
  };
  report(st, interleave(st, kBatch, floor, lib));
}
BENCHMARK(BM_KeyScheduleVsBlock)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace qkbench

